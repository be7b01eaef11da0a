"""Tag resolution over crafted instrument tables."""
import pytest

from helpers import CraftedClient, instrument_table

MESSAGE = "不支持的参数值:[{}]，\n可选的参数值有 [stock, futures, fund, index, option, convertible] 或 underlying_symbol 或 order_book_id"

EVERYTHING = instrument_table([
    ("000001.XSHE", "CS", "", ""),
    ("600000.XSHG", "CS", "", ""),
    ("510050.XSHG", "ETF", "", ""),
    ("160105.XSHE", "LOF", "", ""),
    ("000300.XSHG", "INDX", "", ""),
    ("113001.XSHG", "Convertible", "", ""),
    ("IF2403", "Future", "IF", "000300.XSHG"),
    ("IF2406", "Future", "IF", "000300.XSHG"),
    ("CU2401", "Future", "CU", ""),
    ("10000001", "Option", "", "510050.XSHG"),
    ("IO2403C3500", "Option", "", "IF2403"),
    ("CU2401C68000", "Option", "", "CU2401"),
    ("SPC.XSHG", "Repo", "", ""),
])
OPTIONS = instrument_table([
    ("10000001", "Option", "", "510050.XSHG"),
    ("IO2403C3500", "Option", "", "IF2403"),
    ("CU2401C68000", "Option", "", "CU2401"),
    ("90000001", "Option", "", "600000.XSHG"),  # listed here, but not in the table of everything
])
FUTURES = instrument_table([
    ("IF2403", "Future", "IF", "000300.XSHG"),
    ("IF2406", "Future", "IF", "000300.XSHG"),
    ("IF2409", "Future", "IF", "000300.XSHG"),  # listed here only
    ("CU2401", "Future", "CU", ""),
])


@pytest.fixture
def client(bundle, monkeypatch):
    crafted = CraftedClient(EVERYTHING, OPTIONS, FUTURES)
    monkeypatch.setattr(bundle, "velquo", crafted)
    return crafted


ALL_TYPED = {"000001.XSHE", "600000.XSHG", "510050.XSHG", "160105.XSHE", "000300.XSHG", "113001.XSHG",
             "IF2403", "IF2406", "CU2401", "10000001", "IO2403C3500", "CU2401C68000"}


@pytest.mark.parametrize(
    "tags, with_derivatives, expected, reported",
    [
        (["stock"], False, {"000001.XSHE", "600000.XSHG"}, None),
        (["stock", "futures"], False, {"000001.XSHE", "600000.XSHG", "IF2403", "IF2406", "CU2401"}, None),
        (["fund"], False, {"510050.XSHG", "160105.XSHE", "000300.XSHG"}, None),
        (["index", "convertible"], False, {"000300.XSHG", "113001.XSHG"}, None),
        (["option"], False, {"10000001", "IO2403C3500", "CU2401C68000"}, None),
        (["all"], False, ALL_TYPED, None),
        (["all", "stock"], False, ALL_TYPED, None),
        (["stock", "stock", "stock"], False, {"000001.XSHE", "600000.XSHG"}, None),
        # An underlying symbol: its contracts that the table of everything lists;
        # a contract listed only among the futures is reported.
        (["IF"], False, {"IF2403", "IF2406"}, "IF2409"),
        (["000001.XSHE", "CU2401"], False, {"000001.XSHE", "CU2401"}, None),
        (["foo"], False, set(), "foo"),
        ([], False, set(), None),
        (["Stock"], False, set(), "Stock"),
        # An option named by id brings its underlying; it is itself kept only when listed everywhere.
        (["10000001"], False, {"10000001", "510050.XSHG"}, None),
        (["90000001"], False, {"600000.XSHG"}, "90000001"),
        (["90000001"], True, {"600000.XSHG", "90000001"}, "90000001"),
        # Derivatives: futures on the selection, then options on both.
        (["000300.XSHG"], True, {"000300.XSHG", "IF2403", "IF2406", "IF2409", "IO2403C3500"}, None),
        (["510050.XSHG"], True, {"510050.XSHG", "10000001"}, None),
        (["CU"], True, {"CU2401", "CU2401C68000"}, None),
        (["000001.XSHE"], None, {"000001.XSHE"}, None),
        # A single text is a collection of characters.
        ("IF", False, set(), None),
    ],
)
def test_resolution(bundle, client, echoes, tags, with_derivatives, expected, reported):
    assert bundle._merge_tags(tags, with_derivatives) == expected
    if isinstance(tags, str):
        assert len(echoes.lines) == 1
        assert echoes.lines[0].startswith("不支持的参数值:[")
        assert sorted(echoes.lines[0].split("[")[1].split("]")[0].split(", ")) == ["F", "I"]
    elif reported is None:
        assert echoes.lines == []
    else:
        assert echoes.lines == [MESSAGE.format(reported)]


def test_three_table_requests_whatever_the_tags(bundle, client, echoes):
    for tags in ([], ["stock"], ["all", "IF", "nothing"]):
        client.calls.clear()
        bundle._merge_tags(tags, True)
        types = bundle.INSTRUMENT_TYPE
        assert client.calls == [((), {}), ((types.OPTION,), {}), ((types.FUTURE,), {})]
        assert client.calls[1][0][0] is types.OPTION


def test_several_unresolved_tags_share_one_message(bundle, client, echoes):
    assert bundle._merge_tags({"foo", "bar", "stock"}, False) == {"000001.XSHE", "600000.XSHG"}
    assert len(echoes.lines) == 1
    listed = echoes.lines[0].split("[")[1].split("]")[0].split(", ")
    assert sorted(listed) == ["bar", "foo"]
    assert echoes.lines[0].endswith(MESSAGE.split("]", 1)[1])


def test_the_callers_collection_is_left_alone(bundle, client, echoes):
    tags = ["all", "IF", "foo"]
    bundle._merge_tags(tags, True)
    assert tags == ["all", "IF", "foo"]
    tag_set = {"stock", "CU"}
    bundle._merge_tags(tag_set, False)
    assert tag_set == {"stock", "CU"}


def test_client_errors_pass_unchanged(bundle, monkeypatch, echoes):
    class Broken:
        def all_instruments(self, *args):
            raise ConnectionError("service unreachable")

    monkeypatch.setattr(bundle, "velquo", Broken())
    with pytest.raises(ConnectionError, match="service unreachable"):
        bundle._merge_tags(["stock"], False)
    assert echoes.lines == []
