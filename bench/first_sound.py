"""Start-to-sound time of one process on a PulseAudio sink, read off the sink's monitor.

Used by the first-sound benchmarks: the time runs from launching the process to the first
non-silent sample that the monitor delivers, so the monitor's own delay is in every figure alike.
"""
import array
import subprocess
import time


def _loud(chunk):
    samples = array.array("h")
    samples.frombytes(chunk[: len(chunk) // 2 * 2])
    return any(abs(s) > 1000 for s in samples)


def start_to_sound(cmd, monitor, env=None):
    """Seconds from launching cmd to its first sound on monitor, None after 10 s of silence."""
    rec = subprocess.Popen(["parec", "-d", monitor, "--format=s16le", "--channels=1",
                            "--rate=48000", "--latency-msec=5"], stdout=subprocess.PIPE)
    try:
        # Start only once the monitor has been silent for 300 ms: the last run's sound may
        # still be in the server's buffers.
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 0.3:
            if _loud(rec.stdout.read1(4096)):
                quiet_since = time.monotonic()
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        heard = None
        while time.monotonic() - t0 < 10:
            chunk = rec.stdout.read1(4096)
            now = time.monotonic()
            if _loud(chunk):
                heard = now - t0
                break
        p.kill()
        p.wait()
        return heard
    finally:
        rec.terminate()
        rec.wait()
