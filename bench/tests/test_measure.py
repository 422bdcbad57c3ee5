"""The proxy's CPU time is read over the load generator's measured window only."""

import subprocess
import sys
import textwrap
import time

import pytest

from vbench import measure, procs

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


# A load generator stand-in that burns CPU inside its window only (0.5 s), and idles around it.
BUSY_GENERATOR = textwrap.dedent("""
    import sys, time
    time.sleep(0.3)
    print('{"event":"measuring"}', flush=True)
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        pass
    print('{"event":"stopped"}', flush=True)
    time.sleep(0.8)
    print('{"command":"rps","requests":10}')
""")


@pytest.fixture
def second_busy_process():
    yield from _process("while True: pass")


def test_window_reads_the_generator_the_processes_and_the_machine(busy_process, second_busy_process, tmp_path):
    gen = tmp_path / "gen.py"
    gen.write_text(BUSY_GENERATOR)
    status, out, _, w = measure._run_window([sys.executable, str(gen)], 30, busy_process, (second_busy_process,))
    assert status == 0 and measure._last_json(out)["requests"] == 10
    assert 0.45 < w["seconds"] < 1.0
    # The generator is busy for its window only, not for the 1.1 s of idling around it; the two
    # busy processes are counted together, at most a window's wall time each.
    assert 0.2 < w["generator_cpu"] <= w["seconds"] + 0.05
    assert 0.3 < w["cpu"] <= 2 * w["seconds"] + 0.05
    # The first busy process has one thread, busy for the whole window.
    assert 0.3 < w["busiest_thread"] <= 1.05
    # Three busy processes at least: the machine was not idle, and never more than busy.
    assert 0 < w["machine_busy"] <= 1


def test_threads_are_read_apart():
    # One thread spins while the main thread sleeps.
    code = "import threading, time\nthreading.Thread(target=lambda: [0 for _ in iter(int, 1)], daemon=True).start()\n" \
           "time.sleep(60)"
    p = subprocess.Popen([sys.executable, "-c", code])
    try:
        time.sleep(0.6)
        threads = procs.thread_cpu_seconds(p.pid)
        assert len(threads) == 2 and str(p.pid) in threads
        spinner = max(threads.values())
        assert spinner > 0.1 and threads[str(p.pid)] < spinner / 2
    finally:
        p.kill()
        p.wait()
    assert procs.thread_cpu_seconds(p.pid) == {}


def test_window_without_a_process_still_reads_the_generator(tmp_path):
    gen = tmp_path / "gen.py"
    gen.write_text(BUSY_GENERATOR)
    _, _, _, w = measure._run_window([sys.executable, str(gen)], 30, 0)
    assert w["cpu"] is None and w["generator_cpu"] > 0.2


@pytest.mark.parametrize("cpu,seconds,threads,busy", [(1.5, 2.0, 1, 0.75), (3.0, 1.0, 4, 0.75), (1.0, 0, 2, None)])
def test_generator_busy_is_per_thread(cpu, seconds, threads, busy):
    assert measure.generator_busy(cpu, seconds, threads) == busy


ROUTE_CASES = [
    ("straight to the origin", measure.Route("direct"), ["--via", "direct"]),
    ("one port with a user", measure.Route("socks5", 1000, "u", "pw"),
     ["--via", "socks5", "--proxy", "127.0.0.1:1000", "--user", "u", "--pass", "pw"]),
    ("ports of one proxy, no user", measure.Route("connect", 1000, spread=((1001, ""), (1002, ""))),
     ["--via", "connect", "--proxy", "127.0.0.1:1000,127.0.0.1:1001,127.0.0.1:1002"]),
    ("nodes with a user each", measure.Route("socks5", 1000, "u0", "pw", spread=((1001, "u1"),)),
     ["--via", "socks5", "--proxy", "127.0.0.1:1000,127.0.0.1:1001", "--users", "u0,u1", "--pass", "pw"]),
    ("nodes with one user", measure.Route("socks5", 1000, "u", "pw", spread=((1001, "u"),)),
     ["--via", "socks5", "--proxy", "127.0.0.1:1000,127.0.0.1:1001", "--user", "u", "--pass", "pw"]),
]


@pytest.mark.parametrize("what,route,argv", ROUTE_CASES, ids=[c[0] for c in ROUTE_CASES])
def test_route_spreads_the_load_generator_over_its_ports(what, route, argv):
    assert route.loadgen_args() == argv
