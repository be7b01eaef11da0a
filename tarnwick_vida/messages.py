"""Errors told in one line: what went wrong, without HDF5's whole error stack."""
import errno
import re

# HDF5 reports a failure as a stack of messages, the lower ones full of
# "name = value" details (file names, flags, a timestamp); the top one says
# what failed and the system's own message says why.
_DETAIL = re.compile(r"\b\w+ = ")
_HDF5_DETAIL = re.compile(r"\b(name = '|errno = \d|o_flags = \d|tent_flags = \d|error message = ')")
_SYSTEM_MESSAGE = re.compile(r"errno = (\d+), error message = '([^']*)'")
_FILE_NAME = re.compile(r"\bname = '([^']*)'")
_ERRNO_PREFIX = re.compile(r"^\[Errno \d+\] ")
_DETAILS_IN_BRACKETS = re.compile(r" \([^()]*\b\w+ = [^()]*\)")

# What a user can do about the system's refusals.
_ADVICE = {
    errno.EACCES: "check the permissions of the file and its folder",
    errno.EPERM: "check the permissions of the file and its folder",
    errno.ENOSPC: "free some space on the disk",
    errno.EROFS: "the file system is read-only: use a store on a writable one",
    errno.EISDIR: "a directory has the file's name: move it away",
}


def error_text(error, verbose=False):
    """The message of `error` on one line. HDF5's error stack is cut to its top
    message, the file and the system's reason unless `verbose`."""
    text = " ".join(str(error).split())
    # HDF5 and h5py report as OSError; other errors pass as they are.
    if not verbose and isinstance(error, OSError) and _HDF5_DETAIL.search(text):
        text = _short_hdf5_text(text)
    return text


def describe_error(error, verbose=False):
    """`error` as one line, "Type: message" (see error_text)."""
    text = error_text(error, verbose)
    return "{}: {}".format(type(error).__name__, text) if text else type(error).__name__


def _short_hdf5_text(text):
    system = _SYSTEM_MESSAGE.search(text)
    head = _DETAILS_IN_BRACKETS.sub("", text.split("; ")[0])
    head = _ERRNO_PREFIX.sub("", head)
    if _DETAIL.search(head):  # a top message that is all details: keep what precedes them
        head = head[:_DETAIL.search(head).start()].rstrip(" ,:")
    name = _FILE_NAME.search(text)
    if name and name.group(1) not in head:
        head += " " + name.group(1)
    parts = [head]
    if system:
        reason = system.group(2)
        parts.append(reason[:1].lower() + reason[1:])
    short = ": ".join(part for part in parts if part)
    advice = _ADVICE.get(int(system.group(1))) if system else None
    return "{} ({}{}--verbose shows HDF5's messages)".format(short, advice or "", "; " if advice else "")


def pool_failure_summary(failures, total):
    """The engine pool's summary of failed jobs (JobFailure records), for pools
    that stand in for it: a head line, then each failed job's call and error."""
    from tarnwick.data import bundle as engine

    def described(error):
        return "{}: {}".format(type(error).__name__, " ".join(str(error).splitlines()))

    startup = sorted({str(f.error) for f in failures if isinstance(f.error, engine.WorkerStartupError)})
    head = "{} of {} jobs failed".format(len(failures), total)
    if startup:
        head = "{}; {}".format("; ".join(startup), head)
    lines = [head + ":"]
    for failure in failures:
        call = [repr(a) for a in failure.args]
        call += ["{}={!r}".format(k, v) for k, v in failure.kwargs.items()]
        lines.append("  {}({}): {}".format(failure.name, ", ".join(call), described(failure.error)))
    return "\n".join(lines)
