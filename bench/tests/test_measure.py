"""The proxy's CPU time is read over the load generator's measured window only."""

import subprocess
import sys
import textwrap

import pytest

from vbench import measure

# A stand-in for the load generator: 0.4 s before its window, 0.4 s in it, 1.2 s after it, then
# its result line. The marks may share a write with other output.
FAKE_GENERATOR = textwrap.dedent("""
    import sys, time
    time.sleep(0.4)
    sys.stdout.write('starting\\n{"event":"measuring"}\\n'); sys.stdout.flush()
    time.sleep(0.4)
    sys.stdout.write('{"event":"stopped"}\\n'); sys.stdout.flush()
    time.sleep(1.2)
    print('{"command":"rps","requests":100}')
""")


def _process(code):
    p = subprocess.Popen([sys.executable, "-c", code])
    yield p.pid
    p.kill()
    p.wait()


@pytest.fixture
def busy_process():
    """A proxy stand-in that uses CPU all the time."""
    yield from _process("while True: pass")


@pytest.fixture
def idle_process():
    yield from _process("import time; time.sleep(60)")


def test_cpu_is_read_over_the_marked_window_only(busy_process, tmp_path):
    gen = tmp_path / "gen.py"
    gen.write_text(FAKE_GENERATOR)
    status, out, err, cpu = measure._run_marked([sys.executable, str(gen)], 30, busy_process)
    assert status == 0 and err == ""
    assert measure._last_json(out) == {"command": "rps", "requests": 100}
    # A busy process uses at most the window's wall time (0.4 s); over the whole run it would be
    # up to 2 s. The machine may be loaded, so the floor is low.
    assert 0.04 < cpu < 0.75


def test_no_cpu_without_both_marks_and_a_hung_generator_is_stopped(idle_process, tmp_path):
    gen = tmp_path / "gen.py"
    gen.write_text('print(\'{"event":"measuring"}\'); print(\'{"requests":1}\')')
    assert measure._run_marked([sys.executable, str(gen)], 30, idle_process)[3] is None
    with pytest.raises(measure.MeasureError, match="did not finish within 1 s"):
        measure._run_marked([sys.executable, "-c", "import time; time.sleep(30)"], 1, idle_process)


@pytest.mark.parametrize("cpu,requests,ms", [(0.5, 1000, 0.5), (2.0, 400, 5.0), (None, 10, None), (0.1, 0, None)])
def test_cpu_ms_per_request(cpu, requests, ms):
    assert measure.cpu_ms_per_request(cpu, requests) == ms
