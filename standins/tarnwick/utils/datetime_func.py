"""Date and time conversions of the engine."""


def convert_dt_to_int(dt):
    """datetime or pandas Timestamp -> int YYYYMMDDHHMMSSmmm.

    Called once per stored bar, so it is plain attribute arithmetic.
    """
    try:
        # Date and time parts stay small ints; only the last step is a big one.
        return ((dt.year * 10000 + dt.month * 100 + dt.day) * 1000000000
                + (dt.hour * 10000 + dt.minute * 100 + dt.second) * 1000 + dt.microsecond // 1000)
    except AttributeError:
        raise TypeError("convert_dt_to_int needs a datetime or Timestamp, got {}".format(
            type(dt).__name__)) from None
