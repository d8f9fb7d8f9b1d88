# The processors the study is cross-built for and checked on under
# qemu-user, with Debian's cross compilers (packages g++-TRIPLE, which bring
# TRIPLE-objdump) and emulators (package qemu-user). One table, read by the
# toolchain files and by the native build's architecture_* tests.
set(STUDY_KNOWN_ARCHITECTURES arm64 ppc64le s390x riscv64)
# Each one's GNU triple and processor (CMAKE_SYSTEM_PROCESSOR, and the
# emulator's name: qemu-PROCESSOR).
set(study_architecture_arm64 aarch64-linux-gnu aarch64)
set(study_architecture_ppc64le powerpc64le-linux-gnu ppc64le)
set(study_architecture_s390x s390x-linux-gnu s390x)
set(study_architecture_riscv64 riscv64-linux-gnu riscv64)

# study_architecture(NAME TRIPLE_VAR PROCESSOR_VAR QEMU_VAR) sets, for NAME,
# the GNU triple, CMAKE_SYSTEM_PROCESSOR's value and the emulator's command.
function(study_architecture name triple_var processor_var qemu_var)
  if(NOT name IN_LIST STUDY_KNOWN_ARCHITECTURES)
    message(FATAL_ERROR "unknown architecture '${name}' in STUDY_ARCHITECTURES: "
                        "the known ones are ${STUDY_KNOWN_ARCHITECTURES}")
  endif()
  list(GET study_architecture_${name} 0 triple)
  list(GET study_architecture_${name} 1 processor)
  set(${triple_var} ${triple} PARENT_SCOPE)
  set(${processor_var} ${processor} PARENT_SCOPE)
  set(${qemu_var} qemu-${processor} PARENT_SCOPE)
endfunction()

# study_fused_instructions(PROCESSOR VAR) sets VAR to an extended regular
# expression that matches exactly the mnemonics of PROCESSOR's fused
# multiply-add instructions as objdump prints them, or to "" for a processor
# not known here.
function(study_fused_instructions processor var)
  if(processor MATCHES "^(aarch64|arm64|ARM64)$")
    # Scalar f[n]madd/f[n]msub, vector fmla/fmls, SVE's fmad/fmsb.
    set(fused "fn?(madd|msub|mla|mls|mad|msb)")
  elseif(processor MATCHES "^(ppc64le|ppc64|powerpc64le|powerpc64)$")
    # The FPU's f[n]madd/f[n]msub (s: single, .: record form), and VSX's.
    set(fused "fn?(madd|msub)s?\\.?|x[sv]n?(madd|msub)[am][ds]p|xsn?m(add|sub)qpo?")
  elseif(processor MATCHES "^s390x?$")
    # Binary floating point's multiply and add/subtract (short, long,
    # register or memory), and the vector facility's.
    set(fused "m[as][ed]br?|[vw]fn?m[as]([sdx]?b)?")
  elseif(processor MATCHES "^riscv64$")
    set(fused "fn?m(add|sub)\\.[hsdq]")
  elseif(processor MATCHES "^(x86_64|AMD64|amd64)$")
    # FMA3 (132/213/231 forms) and AMD's FMA4.
    set(fused "vfn?m(add|sub|addsub|subadd)(132|213|231)?[sp][sdh]")
  else()
    set(fused "")
  endif()
  set(${var} "${fused}" PARENT_SCOPE)
endfunction()
