"""The straightforward implementation a user would write instead of the module.

pandas and h5py, step by step as the store's behaviour is defined: the engine's
conversions mapped over the index, a list of row tuples made into a record
array, h5py datasets with deflate level 9 and automatic chunks, and resize plus
slice assignment to append. The benchmarks run it beside the module on the same
client data and check that both write the same records.

It is used as a library (the jobs and the driver below), not run directly.
"""
import itertools
import os
import reprlib
import warnings

import click
import h5py
import numpy as np
import velquo
from tarnwick.const import INSTRUMENT_TYPE
from tarnwick.data.bundle import ProgressedProcessPoolExecutor
from tarnwick.utils.datetime_func import convert_dt_to_int
from tarnwick_mod_osmerine_data.data_sources.data_store import H5TicksLoader, date_to_number, time_to_number

EQUITIES_DTYPE = np.dtype([
    ("datetime", "<i8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"), ("close", "<f8"),
    ("volume", "<f8"), ("total_turnover", "<f8"),
])
DERIVATIVES_DTYPE = np.dtype([
    ("datetime", "<i8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"), ("close", "<f8"),
    ("open_interest", "<i8"), ("volume", "<f8"), ("total_turnover", "<f8"),
])
INDEX_DTYPE = np.dtype([("date", "<i4"), ("line_no", "<u4")])

TAG_MAP = {
    "stock": (INSTRUMENT_TYPE.CS,),
    "futures": (INSTRUMENT_TYPE.FUTURE,),
    "fund": (INSTRUMENT_TYPE.ETF, INSTRUMENT_TYPE.LOF, INSTRUMENT_TYPE.INDX),
    "index": (INSTRUMENT_TYPE.INDX,),
    "option": (INSTRUMENT_TYPE.OPTION,),
    "convertible": (INSTRUMENT_TYPE.CONVERTIBLE,),
}
EQUITIES_INS_TYPE = [INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.ETF, INSTRUMENT_TYPE.LOF, INSTRUMENT_TYPE.INDX,
                     INSTRUMENT_TYPE.CONVERTIBLE]
MIN_START_DATE = 20050104
MAX_END_DATE = 29991231


def merge_tags(tags, with_derivatives):
    tags = set(tags)
    df = velquo.all_instruments()
    option_df = velquo.all_instruments(INSTRUMENT_TYPE.OPTION)
    future_df = velquo.all_instruments(INSTRUMENT_TYPE.FUTURE)
    order_book_id_set = set()
    if "all" in tags:
        ins_types = list(itertools.chain(*TAG_MAP.values()))
        tags.remove("all")
    else:
        ins_types = [t for tag in tags if tag in TAG_MAP for t in TAG_MAP[tag]]
    tags -= set(TAG_MAP)
    underlying_symbol_df = future_df[future_df["underlying_symbol"].isin(tags)]
    tags.update(underlying_symbol_df["order_book_id"].to_list())
    tags -= set(underlying_symbol_df["underlying_symbol"].to_list())
    order_book_id_set.update(df[df["type"].isin(ins_types)]["order_book_id"].to_list())
    order_book_id_set.update(df[df["order_book_id"].isin(tags)]["order_book_id"].to_list())
    order_book_id_set.update(option_df[option_df["order_book_id"].isin(tags)]["underlying_order_book_id"].to_list())
    tags = tags - order_book_id_set
    if with_derivatives:
        futures = future_df[future_df["underlying_order_book_id"].isin(order_book_id_set)]
        order_book_id_set.update(futures["order_book_id"].to_list())
        options = option_df[option_df["underlying_order_book_id"].isin(order_book_id_set)]
        order_book_id_set.update(options["order_book_id"].to_list())
    if tags:
        click.echo("不支持的参数值:[{}]，\n可选的参数值有 [{}] 或 underlying_symbol 或 order_book_id".format(
            ", ".join(tags), ", ".join(TAG_MAP)))
    return order_book_id_set


def init_velquo_with_warnings_catch():
    with warnings.catch_warnings(record=True):
        velquo.init()


def _get_price(order_book_id, start_date, max_end_date, dtypes):
    bars = velquo.get_price(order_book_id, start_date=start_date, end_date=max_end_date, frequency="1m",
                            adjust_type="none", expect_df=True)
    if bars is None or bars.empty:
        return None, None
    date_index = bars.index.levels[1]
    if "trading_date" in bars:
        bars["trading_date"] = bars["trading_date"].map(date_to_number)
    else:
        bars["trading_date"] = date_index.map(date_to_number)
    bars["datetime"] = date_index.map(convert_dt_to_int)
    bars.reset_index(inplace=True, drop=True)
    # itertuples keeps each column's own type; .values would turn the int64
    # datetime into float64 and could round it.
    data = np.array(list(bars[list(dtypes.names)].itertuples(index=False, name=None)), dtype=dtypes)
    firsts = bars.drop_duplicates(subset="trading_date", keep="first")
    index = np.array([(d, i) for i, d in firsts["trading_date"].items()], dtype=INDEX_DTYPE)
    return index, data


def _append(origin, new):
    origin_len = origin.shape[0]
    new_len = new.shape[0]
    origin.resize(origin_len + new_len, axis=0)
    origin[origin_len:origin_len + new_len] = new


def append_h5(order_book_id, path, file_name=None, min_start_date=MIN_START_DATE, max_end_date=MAX_END_DATE):
    ins = velquo.instruments(order_book_id)
    if ins.type in EQUITIES_INS_TYPE:
        dtypes, path = EQUITIES_DTYPE, os.path.join(path, "equities")
    elif ins.type == INSTRUMENT_TYPE.FUTURE:
        dtypes, path = DERIVATIVES_DTYPE, os.path.join(path, "future")
    elif ins.type == INSTRUMENT_TYPE.OPTION:
        dtypes, path = DERIVATIVES_DTYPE, os.path.join(path, "option")
    else:
        raise NotImplementedError
    os.makedirs(path, exist_ok=True)
    h5_file = os.path.join(path, file_name or "{}.h5".format(order_book_id))
    with h5py.File(h5_file, "a") as h5:
        if "index" not in h5.keys():
            index, data = _get_price(order_book_id, min_start_date, max_end_date, dtypes)
            if index is None or data is None:
                return
            h5.create_dataset("data", data=data, chunks=True, compression=9, shuffle=False, maxshape=(None,))
            h5.create_dataset("index", data=index, maxshape=(None,), compression=9, shuffle=False)
        else:
            latest_date, latest_index = h5["index"][-1]
            trading_date = velquo.get_next_trading_date(int(latest_date))
            index, data = _get_price(order_book_id, trading_date, max_end_date, dtypes)
            if index is None or data is None:
                return
            # Entries locate their date's first bar in "data", as the created
            # ones do, so the offset is the length "data" had before.
            index["line_no"] += h5["data"].shape[0]
            _append(h5["index"], index)
            _append(h5["data"], data)


def append_h5_tick(order_book_id, path, file_name=None, min_start_date=MIN_START_DATE,
                   max_end_date=MAX_END_DATE):
    os.makedirs(path, exist_ok=True)
    h5_file = os.path.join(path, file_name or "{}.h5".format(order_book_id))
    with h5py.File(h5_file, "a") as h5:
        names = list(h5.keys())
        start_date = max(names) if names else min_start_date
        trading_dates = velquo.get_price(order_book_id, start_date, max_end_date).index.date
        for trading_date in trading_dates:
            df = velquo.get_price(order_book_id, trading_date, trading_date, frequency="tick", adjust_type="none")
            if df is None:
                continue
            df["date"] = df.index.map(date_to_number)
            df["time"] = df.index.map(time_to_number)
            if "open_interest" not in df:
                df["open_interest"] = 0
            # A copy, so that scaling writes to a table of its own.
            df = df[list(H5TicksLoader.COLUMNS)].copy()
            for name, _type, scale in H5TicksLoader.FIELDS:
                df[name] = df[name] * float(scale)
            records = np.array([tuple(row) for row in df.values], dtype=H5TicksLoader.DTYPES)
            key = trading_date.strftime("%Y%m%d")
            if key in h5:
                del h5[key]
            h5.create_dataset(key, data=records, chunks=True, shuffle=False, compression=9, maxshape=(None,))


def _run(job, path, order_book_id_set, concurrency, announcement):
    click.echo(announcement.format(len(order_book_id_set), reprlib.repr(order_book_id_set)))
    with ProgressedProcessPoolExecutor(max_workers=concurrency, initializer=init_velquo_with_warnings_catch) as executor:
        for order_book_id in order_book_id_set:
            executor.submit(job, order_book_id, path)


def update_minbar(path, tags, with_derivatives, concurrency):
    order_book_id_set = merge_tags(tags, with_derivatives)
    _run(append_h5, path, order_book_id_set, concurrency, "开始更新 {} 只标的的分钟线数据：{}")


def update_tick(path, tags, with_derivatives, concurrency):
    order_book_id_set = merge_tags(tags, with_derivatives)
    os.makedirs(path, exist_ok=True)
    _run(append_h5_tick, path, order_book_id_set, concurrency, "开始更新 {} 只标的的tick数据：{}")
