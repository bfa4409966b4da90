"""Project-wide pytest rules: a skipped test fails the run.

A suite that skips itself (a missing build, a missing tool) must not pass as if it had run;
set ZVO_ALLOW_SKIPS=1 to look at such a run by hand.
"""
import os


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or os.environ.get("ZVO_ALLOW_SKIPS") == "1":
        return
    skipped = len(reporter.stats.get("skipped", []))
    if skipped and session.exitstatus == 0:
        reporter.write_line(f"error: {skipped} test(s) skipped; skips are failures here", red=True)
        session.exitstatus = 1
