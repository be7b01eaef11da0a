"""Date and time conversions of the engine."""


def convert_dt_to_int(dt):
    """datetime or pandas Timestamp -> int YYYYMMDDHHMMSSmmm.

    Called once per stored bar, so it is plain attribute arithmetic.
    """
    try:
        return ((((((dt.year * 100 + dt.month) * 100 + dt.day) * 100 + dt.hour) * 100
                  + dt.minute) * 100 + dt.second) * 1000 + dt.microsecond // 1000)
    except AttributeError:
        raise TypeError("convert_dt_to_int needs a datetime or Timestamp, got {}".format(
            type(dt).__name__)) from None
