"""What the docs say of both programs agrees with what they say of
themselves: each exit status in the same words in --help, the manual page
and the docs' table."""

import os
import re
import subprocess
import sys

import pytest
from conftest import SCRIPT, SOURCE


def help_statuses(help_text):
    """The (status, words) of the "Exit status:" list of a --help: a status
    and its words, continued on lines indented further."""
    block = help_text.split("\nExit status:\n", 1)[1].split("\n\n", 1)[0]
    statuses = []
    for line in block.splitlines():
        status = re.fullmatch(r"  (\S+) +(.*)", line)
        if status and not line.startswith("   "):
            statuses.append([status[1], status[2]])
        else:
            statuses[-1][1] += " " + line.strip()
    return [tuple(status) for status in statuses]


def page_statuses(page):
    """The (status, words) of a manual page's EXIT STATUS section: .TP, .B
    and the status, then its words."""
    section = page.split('.SH "EXIT STATUS"\n', 1)[1].split("\n.SH ", 1)[0]
    return [(status.replace("\\-", "-"), " ".join(words.replace("\\-", "-").split()))
            for status, words in re.findall(r"\.TP\n\.B (\S+)\n(.*?)(?=\n\.TP|\n\.PP|$)",
                                            section, re.S)]


def docs_statuses(document):
    """The (status, words) of the docs' exit-status table: the one headed
    "status | when, and what it leaves"."""
    table = document.split("| status | when, and what it leaves |\n|---|---|\n", 1)[1]
    table = table.split("\n\n", 1)[0]
    rows = re.findall(r"^\| `([^`]+)` \| (.*) \|$", table, re.M)
    return [(status, words.replace("\\|", "|")) for status, words in rows]


def study_help():
    program = os.environ.get("STUDY_PROGRAM")
    if not program:
        pytest.skip("STUDY_PROGRAM does not name the built study")
    return subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout


def report_help():
    return subprocess.run([sys.executable, str(SCRIPT), "--help"], capture_output=True,
                          text=True, check=True).stdout


@pytest.mark.parametrize("program_help, page, document", [
    (study_help, "convergence_study.1.in", "durability.md"),
    (report_help, "convergence_report.1.in", "report.md"),
], ids=["convergence_study", "convergence_report"])
def test_each_exit_status_is_said_in_the_same_words_everywhere(program_help, page, document):
    said = help_statuses(program_help())
    assert [status for status, _ in said][:3] == ["0", "1", "2"]
    assert page_statuses((SOURCE / "man" / page).read_text()) == said
    assert docs_statuses((SOURCE / "docs" / document).read_text()) == said


def test_the_readme_links_both_tables():
    readme = (SOURCE / "README.md").read_text()
    for link in ("docs/durability.md#exit-status", "docs/report.md#messages-and-exit-status"):
        assert f"({link})" in readme


def test_the_coverage_figure_is_the_same_in_the_docstring_and_the_docs():
    """help(observed_order) and docs/report.md state one figure, in the
    same words."""
    import convergence_report

    said = " ".join(convergence_report.observed_order.__doc__.split())
    figure = re.search(r"holds p and C in [0-9.]+% of [0-9,]+ random laws", said)
    assert figure, said
    docs = " ".join((SOURCE / "docs" / "report.md").read_text().split())
    assert figure[0] in docs
    assert re.findall(r"holds p and C in [0-9.]+% of [0-9,]+ random laws", docs) == [figure[0]]
