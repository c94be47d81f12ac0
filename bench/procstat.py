"""What the benchmarks read of a server process from /proc, and their one
percentile rule. Imported by the bench clients, with this folder on PYTHONPATH
(common.sh puts it there)."""


def server_pids(pid):
    """`pid` and its children (nginx's workers, for one)."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def status_kib(pid, field):
    """A size field of /proc/PID/status (VmRSS:, VmHWM:, ...) in KiB; 0 when gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    """The resident memory of `pid` and its children, in KiB."""
    return sum(status_kib(p, "VmRSS:") for p in server_pids(pid))


def percentile(values, p):
    """The p-quantile of `values`, NaN for none (printed as such: nothing answered)."""
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")
