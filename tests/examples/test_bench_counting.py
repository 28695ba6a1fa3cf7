"""The cut-over benchmark's count of what a run writes (bench/cutover_bench.py, COUNTER): the bytes of
files written, never a folder's size, and the temporary files of atomic replaces by the file each
replaced. A process writes known bytes the ways the command writes them (a temporary file beside its
target renamed over it, as the bridge's atomic writers do; an append in place) and the counter must
give exactly those bytes."""
import importlib.machinery
import json
import types
from pathlib import Path

BENCH = Path(__file__).resolve().parents[2] / "bench" / "cutover_bench.py"

WRITES = r"""
import json, os, tempfile

def replace_atomic(target, data):
    # as the bridge writes a file: a temporary ".xv-<pid>-*.tmp" beside it, then os.replace
    with tempfile.NamedTemporaryFile("wb", dir=os.path.dirname(target), prefix=f".xv-{os.getpid()}-",
                                     suffix=".tmp", delete=False) as f:
        f.write(data)
    os.replace(f.name, target)

account = os.environ["XV_COUNT_FOLDER"]
work = os.path.join(account, "tmp")
os.makedirs(work)
for i in range(3):  # the record stored three times, growing: counted whole each time
    replace_atomic(os.path.join(work, "revert.json"), b"r" * (100 * (i + 1)))
replace_atomic(os.path.join(account, "aws-us-east-1-vpc-0123456789abcdef0.tf"), b"t" * 700)
with open(os.path.join(account, "terraform-import-associations.sh"), "a") as f:
    f.write("s" * 50)
with open(os.path.join(account, "terraform-import-associations.sh"), "a") as f:  # appended to
    f.write("s" * 25)
replace_atomic(os.path.join(work, "terraform-undo-import-associations.sh"), b"u" * 10)
with open(os.path.join(os.path.dirname(account), "outside.txt"), "w") as f:  # not in the account folder
    f.write("o" * 1000)
settle_all()
print(json.dumps(written))
"""


def counter():
    loader = importlib.machinery.SourceFileLoader("cutover_bench", str(BENCH))
    module = types.ModuleType(loader.name)
    module.__file__ = str(BENCH)
    loader.exec_module(module)
    return module.COUNTER


def test_the_benchmark_counts_the_bytes_of_files_not_the_folders_they_are_made_in(run, tmp_path):
    account = tmp_path / "output" / "444455556666"
    account.mkdir(parents=True)
    res = run.code(counter() + WRITES, env={"XV_COUNT_FOLDER": str(account)})
    assert res.status == 0, res.output
    written = json.loads(res.stdout.splitlines()[-1])
    assert written == {
        "record": 100 + 200 + 300,
        "terraform": 700 + 50 + 25 + 10,
        "temporary_files": 5,
        "replaced": {"the revert record": 3, "a VPC's Terraform file": 1, "another file": 1},
    }


DISCOVERY_BENCH = Path(__file__).resolve().parents[2] / "bench" / "azure_discovery_bench.py"

# Writes as the discovery writes below terraform_output: files replaced whole, the two import scripts
# made whole and then appended to in place (O_APPEND), each append noted first in the note; an open
# that fails (no file, no O_CREAT), the log folder and a file outside the folder write nothing counted.
DISCOVERY_WRITES = r"""
import json, os, tempfile

def replace_atomic(target, data):
    with tempfile.NamedTemporaryFile("wb", dir=os.path.dirname(target), prefix=f".xv-{os.getpid()}-",
                                     suffix=".tmp", delete=False) as f:
        f.write(data)
    os.replace(f.name, target)

def append(path, data):
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW)
    except FileNotFoundError:  # not there yet: written whole
        replace_atomic(path, data)
        return
    os.write(fd, data)
    os.close(fd)

out = os.environ["XV_COUNT_FOLDER"]
account, work, log = (os.path.join(out, p) for p in ("azure-dev", "azure-dev/tmp", "log"))
os.makedirs(work)
os.makedirs(log)
replace_atomic(os.path.join(account, "spoke1.tf"), b"t" * 700)
replace_atomic(os.path.join(account, "spoke1.tf"), b"t" * 300)  # written again: counted again
for i in range(3):
    note = os.open(os.path.join(work, ".xv-script-appends"), os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    os.write(note, b"n" * 44)
    os.close(note)
    append(os.path.join(account, "terraform-import-subnets.sh"), b"i" * 100)
    append(os.path.join(work, "terraform-undo-import-subnets.sh"), b"u" * 20)
with open(os.path.join(log, "xv.log"), "a") as f:
    f.write("l" * 500)
with open(os.path.join(os.path.dirname(out), "outside.txt"), "w") as f:
    f.write("o" * 1000)
settle_all()
print(json.dumps(written))
"""


def test_the_discovery_benchmark_counts_each_append_once_and_no_log(run, tmp_path):
    loader = importlib.machinery.SourceFileLoader("azure_discovery_bench", str(DISCOVERY_BENCH))
    module = types.ModuleType(loader.name)
    module.__file__ = str(DISCOVERY_BENCH)
    loader.exec_module(module)
    out = tmp_path / "output"
    out.mkdir()
    res = run.code(module.COUNTER + DISCOVERY_WRITES, env={"XV_COUNT_FOLDER": str(out)})
    assert res.status == 0, res.output
    assert json.loads(res.stdout.splitlines()[-1]) == {"scripts": 3 * (100 + 20), "note": 3 * 44,
                                                       "other": 700 + 300}
