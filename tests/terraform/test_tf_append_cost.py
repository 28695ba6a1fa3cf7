"""The cut-over's writers add an association's lines where the files end: what one association costs
does not grow with what the VPC file and the account-wide scripts hold already (no file is rewritten
whole for it), and the work folder's copy of the import script stays equal to it."""
import os

import pytest

from terraform.test_tf_associations import IMPORT, UNDO, Spoke, work  # noqa: F401 (work: fixture)
from terraform.test_tf_vpc_file import VPC_TF, assoc, main_assoc
from terraform.tf_helpers import VPC, assert_bash, assert_hcl


def subnet_association(tf, i):
    tf.createSubnetAssociationTf(assoc(subnet=f"subnet-{i:017x}", rtb="rtb-0bbbbbbbbbbbbbbbb"))


def main_association(tf, i):
    tf.createMainRtbAssociationTf(main_assoc(rtb=f"rtb-{i:017x}"))


def snat_lines(tf, i):
    tf.updateImportTfWithSnat(VPC, Spoke("spoke-app1"), 100 + i)  # indexes of one width: lines of one length


WRITERS = {"subnet association": subnet_association, "main association": main_association,
           "SNAT import lines": snat_lines}


class Writes:
    """Counts, while installed, the whole-file replaces (os.replace) and the bytes of in-place writes."""

    def __init__(self, monkeypatch):
        self.replaced, self.appended = [], 0
        replace, write = os.replace, os.write

        def counting_replace(src, dst, *args, **kwargs):
            self.replaced.append(os.path.basename(dst))
            return replace(src, dst, *args, **kwargs)

        def counting_write(fd, data):
            n = write(fd, data)
            self.appended += n
            return n

        monkeypatch.setattr(os, "replace", counting_replace)
        monkeypatch.setattr(os, "write", counting_write)


def sizes(folder):
    return {p: p.stat().st_size for p in folder.rglob("*") if p.is_file()}


def cost_of_next(tf, work, write, i):
    """(files replaced whole, bytes written, bytes the files grew by) of the writer's call number i."""
    before = sizes(work)
    with pytest.MonkeyPatch.context() as mp:
        writes = Writes(mp)
        write(tf, i)
    after = sizes(work)
    return writes.replaced, writes.appended, sum(after[p] - before.get(p, 0) for p in after)


@pytest.mark.parametrize("writer", list(WRITERS))
def test_one_more_association_writes_only_its_own_lines(tf, work, writer):
    write = WRITERS[writer]
    for i in range(2):
        write(tf, i)
    replaced, early, grown = cost_of_next(tf, work, write, 2)
    assert replaced == [] and early == grown > 0
    for i in range(3, 60):
        write(tf, i)
    replaced, late, grown = cost_of_next(tf, work, write, 60)
    assert replaced == [] and late == grown
    # the 61st association costs what the 3rd did
    assert late == early
    assert_hcl(work / VPC_TF)
    for script in (work / IMPORT, work / "tmp" / UNDO):
        if script.exists():
            assert_bash(script)


def stale_copy(work, tf):
    """The copy an earlier run left (its own script since removed by the run's start)."""
    (work / "tmp" / IMPORT).write_text("terraform import aws_route_table_association.old subnet-1/rtb-1\n\n")
    subnet_association(tf, 1)
    (work / IMPORT).unlink()


def snat_line_since(work, tf):
    """A SNAT line added to the script after the copy was last refreshed."""
    subnet_association(tf, 1)
    snat_lines(tf, 0)


def copy_removed(work, tf):
    subnet_association(tf, 1)
    (work / "tmp" / IMPORT).unlink()


def copy_replaced_by_one_as_long(work, tf):
    """Another file of the copy's length put in its place (say, by an editor that saves through a new
    file): a length that matches does not make it the script's copy."""
    subnet_association(tf, 1)
    text = (work / IMPORT).read_text()
    other = work / "tmp" / "edited"
    other.write_text(text.replace("terraform import", "terraform_import"))
    os.replace(other, work / "tmp" / IMPORT)


# case: how the copy in the work folder stands when the next association comes
COPY_STATES = {"left by an earlier run": stale_copy, "behind the script by a SNAT line": snat_line_since,
               "removed": copy_removed, "replaced by another file as long": copy_replaced_by_one_as_long}


@pytest.mark.parametrize("case", list(COPY_STATES))
def test_the_work_folder_copy_equals_the_import_script_after_an_association(tf, work, case):
    COPY_STATES[case](work, tf)
    subnet_association(tf, 2)
    assert (work / "tmp" / IMPORT).read_bytes() == (work / IMPORT).read_bytes()
    subnet_association(tf, 3)
    assert (work / "tmp" / IMPORT).read_bytes() == (work / IMPORT).read_bytes()
