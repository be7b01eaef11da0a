"""Errors told in one line: HDF5's error stacks are cut, other errors pass as they are."""
import pytest

from tarnwick_vida.messages import describe_error

# As the store's own HDF5 layer and h5py report a file that cannot be opened.
CORE_DENIED = ("cannot open s/equities/A.h5: unable to open file; unable to open file: time = Sat Dec 12 21:11:44 "
               "2026 , name = 's/equities/A.h5', tent_flags = 1; open failed; unable to open file: name = "
               "'s/equities/A.h5', errno = 13, error message = 'Permission denied', flags = 1, o_flags = 2")
H5PY_DENIED = ("Unable to open file (unable to open file: name = 's/future/B.h5', errno = 13, error message = "
               "'Permission denied', flags = 0, o_flags = 0)")
ADVICE = "(check the permissions of the file and its folder; --verbose shows HDF5's messages)"


@pytest.mark.parametrize("error, short", [
    (OSError(CORE_DENIED), "OSError: cannot open s/equities/A.h5: unable to open file: permission denied " + ADVICE),
    (PermissionError(13, H5PY_DENIED),
     "PermissionError: Unable to open file s/future/B.h5: permission denied " + ADVICE),
    (OSError("cannot open s/A.h5: unable to open file; unable to read superblock; file signature not found"),
     "OSError: cannot open s/A.h5: unable to open file; unable to read superblock; file signature not found"),
    (ConnectionError("reset while fetching: name = A"), "ConnectionError: reset while fetching: name = A"),
    (ConnectionError("time = 5 s"), "ConnectionError: time = 5 s"),
    (ValueError("size = 3\nrows"), "ValueError: size = 3 rows"),
    (KeyError(), "KeyError"),
])
def test_error_stacks_are_cut_and_other_errors_kept(error, short):
    assert describe_error(error) == short
    full = describe_error(error, verbose=True)
    assert full == "{}: {}".format(type(error).__name__, " ".join(str(error).split())).rstrip(": ")
