"""Jobs and initializers for the pool tests; worker processes import them by name."""
import os

_initialised = 0


def count_init():
    global _initialised
    _initialised += 1


def broken_init():
    raise ValueError("no account configured")


def report(tag):
    """(tag, worker pid, how many times this worker's initializer ran)."""
    return tag, os.getpid(), _initialised


def fail_on(tag, bad):
    if tag in bad:
        raise ValueError("no data\nfor {}".format(tag))
    return tag


def touch(directory, name):
    with open(os.path.join(directory, name), "w") as out:
        out.write(name)
