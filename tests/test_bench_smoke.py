"""Every benchmark still runs to its end with tiny sizes and prints its figures.

Only that they run: no figure is judged here (the benchmarks print, people read).
"""

import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"
RUN_TIMEOUT = 60.0


@pytest.mark.parametrize(
    ("script", "args", "printed"),
    [
        ("bulk.py", ["--quick"], "vostel is "),
        ("small.py", ["--quick"], "vostel GET takes "),
        ("concurrency.py", ["--quick"], "server threads: before "),
        ("pipe_throughput.py", ["--mib", "1", "--baseline-mib", "1"], "ratio"),
        ("message_throughput.py", ["--mib", "1"], "peak RSS"),
        ("link_throughput.py", ["0.25"], "drain of a held backlog"),
        ("concurrent_downloads.py", ["--quick"], "receipt-table failures: "),
        ("hostile.py", ["--quick"], "server RSS: "),
        ("busy_server.py", ["--quick"], "server inbound data queue"),
        ("busy_server.py", ["--quick", "--upload"], "server inbound data queue"),
        ("path_answers.py", ["--quick"], "on the interface that never asked: "),
        ("unproved_links.py", ["--quick"], "GETs answered"),
        ("late_proofs.py", ["--quick"], "from its launch"),
        ("vanished_peer.py", ["--quick"], "server CPU meanwhile"),
        ("trickling_peers.py", ["--quick"], "closed after their answers"),
        ("churn.py", ["--quick"], "server CPU over the attack"),
        ("handoff.py", ["--quick"], "links waiting: a hand-off holds the lock"),
        ("dropped_responses.py", ["--quick"], "after the answer"),
    ],
)
def test_benchmark_runs(script: str, args: list[str], printed: str, tmp_path: Path) -> None:
    result = subprocess.run(
        [sys.executable, str(BENCH / script), *args],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert printed in result.stdout, result.stdout
