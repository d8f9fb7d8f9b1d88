# Writes the install record (in study_record_dir), at install time, from
# the installing script:
# each of `study_record_files` (absolute paths under the prefix) and the
# record itself as "file PATH", then each folder that holds one of them and
# was not there before the install (study_folders_before) as "folder PATH",
# deepest first, so that each is empty by the time it is removed; last
# "folder .", the prefix, where the install made it (study_prefix_made).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(record "${root}/${study_record_dir}/install_manifest.txt")
set(lines "")
set(made "")
foreach(path IN LISTS study_record_files ITEMS "${record}")
  file(RELATIVE_PATH relative "${root}" "${path}")
  list(APPEND lines "file ${relative}")
  get_filename_component(folder "${relative}" DIRECTORY)
  list(FIND study_folders_before "${folder}" before)
  while(NOT folder STREQUAL "" AND before EQUAL -1)
    list(APPEND made "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
    list(FIND study_folders_before "${folder}" before)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES lines)
list(REMOVE_DUPLICATES made)
list(SORT made ORDER DESCENDING)
foreach(folder IN LISTS made)
  list(APPEND lines "folder ${folder}")
endforeach()
if(study_prefix_made)
  list(APPEND lines "folder .")
endif()
list(JOIN lines "\n" text)
message(STATUS "Installing: ${record}")
file(WRITE "${record}" "${text}\n")
