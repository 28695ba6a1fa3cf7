"""Every benchmark explains itself on --help and refuses a bad size as argparse does, without
starting any stand-in."""
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
BENCHMARKS = sorted(p.name for p in BENCH.glob("*.py"))


def test_every_benchmark_is_listed():
    assert {"cutover_bench.py", "arm_cutover_bench.py", "azure_cleanup_bench.py", "azure_discovery_bench.py",
            "vnet_cidr_bench.py"} <= set(BENCHMARKS)


@pytest.mark.parametrize("name", BENCHMARKS)
def test_help_describes_the_benchmark(run, name):
    res = run._run([BENCH / name, "--help"], timeout=60)
    assert res.status == 0, res.output
    assert res.stdout.startswith("usage: ") and name in res.stdout.splitlines()[0]
    assert "Traceback" not in res.output


def test_cutover_help_says_how_to_run_it(run):
    res = run._run([BENCH / "cutover_bench.py", "--help"], timeout=60)
    assert "against moto's server and the" in res.stdout and ".venv/bin/python bench/cutover_bench.py" in res.stdout


@pytest.mark.parametrize("name", BENCHMARKS)
def test_bad_size_is_a_usage_error(run, name):
    res = run._run([BENCH / name, "many"], timeout=60)
    assert res.status == 2, res.output
    assert "invalid int value: 'many'" in res.stderr and "Traceback" not in res.output
