"""Error texts carry the whole value they name, shown with repr: ids and file names
with NUL, control, non-ASCII or undecodable characters, and paths that are not UTF-8."""
import os

import numpy as np
import pytest

from helpers import BarMarket, TickMarket, make_bars, make_ticks

NUL_ID = "平安\x00银行"
ODD_ID = "平安\udc80\t'\""  # undecodable, a control character and both quotes; still a valid file name


class OddMarket(BarMarket):
    """Knows NUL_ID and ODD_ID as stocks with one day of bars and ticks, both broken:
    the bars lack 'total_turnover' and one tick's 'high' is NaN."""

    def __init__(self):
        bars = make_bars([20240102]).drop(columns=["total_turnover"])
        ticks = make_ticks(20240102)
        ticks.iloc[3, ticks.columns.get_loc("high")] = np.nan
        super().__init__({NUL_ID: "CS", ODD_ID: "CS"}, {NUL_ID: bars, ODD_ID: bars})
        self.ticks = TickMarket({NUL_ID: {20240102: ticks}, ODD_ID: {20240102: ticks}})

    def get_price(self, order_book_id, *args, **kwargs):
        if kwargs.get("frequency") == "1m":
            return super().get_price(order_book_id, *args, **kwargs)
        return self.ticks.get_price(order_book_id, *args, **kwargs)


@pytest.fixture
def market(bundle, monkeypatch):
    client = OddMarket()
    monkeypatch.setattr(bundle, "velquo", client)
    return client


NOT_ONE_FILE = ": the file must lie directly in its directory"


@pytest.mark.parametrize("job, order_book_id, file_name, expected", [
    ("_append_h5", "unknown\x00id", None, "{id!r}: the market data service does not know this instrument"),
    ("_append_h5", NUL_ID, None, "{id!r}: file name {default!r} contains a NUL character" + NOT_ONE_FILE),
    ("_append_h5_tick", NUL_ID, None, "{id!r}: file name {default!r} contains a NUL character" + NOT_ONE_FILE),
    ("_append_h5", ODD_ID, "x\x00é.h5", "file_name {name!r} contains a NUL character" + NOT_ONE_FILE),
    ("_append_h5_tick", ODD_ID, "é\n/\x00", "file_name {name!r} contains a NUL character" + NOT_ONE_FILE),
    ("_append_h5_tick", ODD_ID, "é\n/x", "file_name {name!r} contains a path separator" + NOT_ONE_FILE),
    ("_append_h5", ODD_ID, None, "{id!r}: the table has no 'total_turnover' column"),
    ("_append_h5_tick", ODD_ID, None, "{id!r} 20240102: row 3 of 'high' ("),
])
def test_messages_show_ids_and_file_names_whole(bundle, market, tmp_path, job, order_book_id, file_name,
                                                expected):
    with pytest.raises(ValueError) as error:
        getattr(bundle, job)(order_book_id, str(tmp_path), file_name)
    text = expected.format(id=order_book_id, default=order_book_id + ".h5", name=file_name)
    assert str(error.value).startswith(text)


def test_an_os_error_keeps_its_text_for_a_path_that_is_not_utf8(bundle, monkeypatch, tmp_path):
    store = os.path.join(str(tmp_path), os.fsdecode(b"st\xffore"))
    os.makedirs(os.path.join(store, "equities"))
    with open(os.path.join(store, "equities", "X.h5"), "wb") as damaged:
        damaged.write(b"not an HDF5 file" * 64)
    monkeypatch.setattr(bundle, "velquo", BarMarket({"X": "CS"}, {"X": make_bars([20240102])}))
    with pytest.raises(OSError) as error:
        bundle._append_h5("X", store)
    shown = os.fsencode(store).decode("utf-8", "backslashreplace")
    assert str(error.value).startswith("{0}/equities/X.h5 is damaged: cannot open {0}/equities/X.h5: ".format(shown))
