"""What loading tarnwick_vida.bundle binds and builds, and how its operations behave as functions."""
import importlib
import inspect
import itertools
import json
import pickle
import reprlib
import sys
import typing
from concurrent.futures import ProcessPoolExecutor

import click
import h5py
import multiprocessing
import numpy as np
import pytest

from helpers import run_python

EXPECTED_NAMES = [
    "os", "chain", "repr", "List", "Optional", "click", "h5py", "np", "velquo", "INSTRUMENT_TYPE",
    "ProgressedProcessPoolExecutor", "convert_dt_to_int", "date_to_number", "time_to_number", "H5TicksLoader",
    "EQUITIES_DTYPE", "DERIVATIVES_DTYPE", "INDEX_DTYPE", "TAG_MAP", "EQUITIES_INS_TYPE", "MIN_START_DATE",
    "MAX_END_DATE", "_merge_tags", "_append_h5", "_append_h5_tick", "init_velquo_with_warnings_catch",
    "update_minbar", "update_tick", "_append_h5_batch",
]


def test_load_binds_every_name_in_order(bundle):
    names = [name for name in vars(bundle) if not name.startswith("__")]
    assert names == EXPECTED_NAMES


@pytest.mark.parametrize(
    "name, expected",
    [
        ("os", lambda: importlib.import_module("os")),
        ("chain", lambda: itertools.chain),
        ("repr", lambda: reprlib.repr),
        ("List", lambda: typing.List),
        ("Optional", lambda: typing.Optional),
        ("click", lambda: click),
        ("h5py", lambda: h5py),
        ("np", lambda: np),
        ("velquo", lambda: importlib.import_module("velquo")),
        ("INSTRUMENT_TYPE", lambda: importlib.import_module("tarnwick.const").INSTRUMENT_TYPE),
        ("ProgressedProcessPoolExecutor",
         lambda: importlib.import_module("tarnwick.data.bundle").ProgressedProcessPoolExecutor),
        ("convert_dt_to_int", lambda: importlib.import_module("tarnwick.utils.datetime_func").convert_dt_to_int),
        ("date_to_number",
         lambda: importlib.import_module("tarnwick_mod_osmerine_data.data_sources.data_store").date_to_number),
        ("time_to_number",
         lambda: importlib.import_module("tarnwick_mod_osmerine_data.data_sources.data_store").time_to_number),
        ("H5TicksLoader",
         lambda: importlib.import_module("tarnwick_mod_osmerine_data.data_sources.data_store").H5TicksLoader),
    ],
)
def test_outside_names_come_from_their_modules(bundle, name, expected):
    assert getattr(bundle, name) is expected()


@pytest.mark.parametrize(
    "name, size, fields",
    [
        ("EQUITIES_DTYPE", 56, [("datetime", "<i8", 0), ("open", "<f8", 8), ("high", "<f8", 16),
                                ("low", "<f8", 24), ("close", "<f8", 32), ("volume", "<f8", 40),
                                ("total_turnover", "<f8", 48)]),
        ("DERIVATIVES_DTYPE", 64, [("datetime", "<i8", 0), ("open", "<f8", 8), ("high", "<f8", 16),
                                   ("low", "<f8", 24), ("close", "<f8", 32), ("open_interest", "<i8", 40),
                                   ("volume", "<f8", 48), ("total_turnover", "<f8", 56)]),
        ("INDEX_DTYPE", 8, [("date", "<i4", 0), ("line_no", "<u4", 4)]),
    ],
)
def test_record_layouts(bundle, name, size, fields):
    dtype = getattr(bundle, name)
    assert isinstance(dtype, np.dtype)
    assert dtype.itemsize == size
    assert [(n, dtype.fields[n][0].newbyteorder("<").str, dtype.fields[n][1]) for n in dtype.names] == fields
    assert all(dtype.fields[n][0].byteorder in "<=|" for n in dtype.names)


def test_tables_and_constants(bundle):
    types = bundle.INSTRUMENT_TYPE
    assert list(bundle.TAG_MAP) == ["stock", "futures", "fund", "index", "option", "convertible"]
    assert list(bundle.TAG_MAP.values()) == [
        (types.CS,), (types.FUTURE,), (types.ETF, types.LOF, types.INDX), (types.INDX,), (types.OPTION,),
        (types.CONVERTIBLE,),
    ]
    assert all(isinstance(value, tuple) for value in bundle.TAG_MAP.values())
    assert bundle.EQUITIES_INS_TYPE == [types.CS, types.ETF, types.LOF, types.INDX, types.CONVERTIBLE]
    assert (bundle.MIN_START_DATE, bundle.MAX_END_DATE) == (20050104, 29991231)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("_merge_tags", "(tags, with_derivatives)"),
        ("_append_h5", "(order_book_id, path, file_name=None, min_start_date=20050104, max_end_date=29991231)"),
        ("_append_h5_tick",
         "(order_book_id, path, file_name=None, min_start_date=20050104, max_end_date=29991231)"),
        ("init_velquo_with_warnings_catch", "()"),
        ("update_minbar", "(path, tags, with_derivatives, concurrency)"),
        ("update_tick", "(path, tags, with_derivatives, concurrency)"),
    ],
)
def test_operations_have_their_parameter_lists(bundle, name, signature):
    operation = getattr(bundle, name)
    assert str(inspect.signature(operation)) == signature
    assert operation.__name__ == name
    assert operation.__module__ == "tarnwick_vida.bundle"


def test_tick_job_documentation_text(bundle):
    assert bundle._append_h5_tick.__doc__ == "更新tick级h5文件"


def test_job_defaults_are_fixed_at_load(bundle, monkeypatch):
    monkeypatch.setattr(bundle, "MIN_START_DATE", 20200101)
    monkeypatch.setattr(bundle, "MAX_END_DATE", 20201231)
    for job in (bundle._append_h5, bundle._append_h5_tick):
        parameters = inspect.signature(job).parameters
        assert parameters["min_start_date"].default == 20050104
        assert parameters["max_end_date"].default == 29991231


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("_merge_tags", ("stock",), {}),
        ("_merge_tags", ("stock", False, 1), {}),
        ("_merge_tags", ("stock",), {"derivatives": True}),
        ("_append_h5", ("000001.XSHE",), {}),
        ("_append_h5", ("a", "b", None, 1, 2, 3), {}),
        ("_append_h5_tick", (), {"path": "/tmp"}),
        ("init_velquo_with_warnings_catch", (1,), {}),
        ("update_minbar", ("/tmp", ["stock"], False), {}),
        ("update_tick", ("/tmp", ["stock"], False, 1, 2), {}),
        ("update_tick", ("/tmp", ["stock"], False), {"workers": 2}),
    ],
)
def test_wrong_arguments_fail_before_any_work(bundle, monkeypatch, name, args, kwargs):
    class Untouchable:
        def __getattr__(self, attribute):
            raise AssertionError("work started before the arguments were checked")

    monkeypatch.setattr(bundle, "velquo", Untouchable())
    monkeypatch.setattr(bundle, "os", Untouchable())
    with pytest.raises(TypeError):
        getattr(bundle, name)(*args, **kwargs)


@pytest.mark.parametrize("name", EXPECTED_NAMES[-6:])
def test_operations_pickle_by_name(bundle, name):
    operation = getattr(bundle, name)
    assert pickle.loads(pickle.dumps(operation)) is operation


def test_a_worker_process_finds_the_operations_by_name(bundle):
    context = multiprocessing.get_context("forkserver")
    with ProcessPoolExecutor(max_workers=1, mp_context=context,
                             initializer=bundle.init_velquo_with_warnings_catch) as pool:
        resolved = pool.submit(bundle._merge_tags, ["no-such-tag"], False).result(timeout=120)
        assert resolved == set()
        with pytest.raises(TypeError):
            pool.submit(bundle._append_h5, "only one argument").result(timeout=60)


def test_a_repeated_import_returns_the_same_module(bundle):
    tag_map = bundle.TAG_MAP
    del sys.modules["tarnwick_vida.bundle"]
    again = importlib.import_module("tarnwick_vida.bundle")
    assert again is bundle
    assert again.TAG_MAP is tag_map
    assert importlib.reload(bundle) is bundle
    assert bundle.TAG_MAP is tag_map


def test_a_second_interpreter_cannot_load_the_module(bundle):
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError) as failure:
            interpreters.run_string(interpreter, "import tarnwick_vida.bundle")
        assert "ImportError" in str(failure.value)
        assert ("Interpreter change detected - this module can only be loaded into one interpreter per "
                "process.") in str(failure.value)
    finally:
        interpreters.destroy(interpreter)


FAKE_ENGINE = {
    "velquo/__init__.py": "def init():\n    pass\n",
    "tarnwick/__init__.py": "",
    "tarnwick/const.py": """
import enum

READS = []


class _Logged(enum.EnumMeta):
    def __getattr__(cls, name):
        raise AttributeError(name)

    def __getattribute__(cls, name):
        if name.isupper() and not name.startswith("_"):
            READS.append(name)
        return super().__getattribute__(name)


class INSTRUMENT_TYPE(str, enum.Enum, metaclass=_Logged):
    CS = "CS"
    FUTURE = "Future"
    ETF = "ETF"
    LOF = "LOF"
    INDX = "INDX"
    OPTION = "Option"
    {convertible}
""",
    "tarnwick/data/__init__.py": "",
    "tarnwick/data/bundle.py": "{pool}",
    "tarnwick/utils/__init__.py": "",
    "tarnwick/utils/datetime_func.py": "def convert_dt_to_int(dt):\n    return 0\n",
    "tarnwick_mod_osmerine_data/__init__.py": "",
    "tarnwick_mod_osmerine_data/data_sources/__init__.py": "",
    "tarnwick_mod_osmerine_data/data_sources/data_store.py": (
        "def date_to_number(dt):\n    return 0\n\ndef time_to_number(dt):\n    return 0\n\n"
        "class H5TicksLoader:\n    pass\n"
    ),
}


def write_fake_engine(root, convertible=True, pool=True):
    for relative, text in FAKE_ENGINE.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        text = text.replace("{convertible}", 'CONVERTIBLE = "Convertible"' if convertible else "")
        text = text.replace("{pool}", "ProgressedProcessPoolExecutor = object\n" if pool else "")
        path.write_text(text)
    return root


def test_load_reads_the_instrument_types_in_order(tmp_path):
    write_fake_engine(tmp_path)
    result = run_python(
        """
        import tarnwick.const as const
        import tarnwick_vida.bundle as bundle
        print(",".join(const.READS))
        """,
        pythonpath=[tmp_path],
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "CS,FUTURE,ETF,LOF,INDX,INDX,OPTION,CONVERTIBLE,CS,ETF,LOF,INDX,CONVERTIBLE"


@pytest.mark.parametrize(
    "convertible, pool, error",
    [
        (False, True, "AttributeError: CONVERTIBLE"),
        (True, False, "ImportError: cannot import name 'ProgressedProcessPoolExecutor' from 'tarnwick.data.bundle' "
                      "({root}/tarnwick/data/bundle.py)"),
    ],
)
def test_a_failed_load_leaves_no_module_and_passes_the_error_on(tmp_path, convertible, pool, error):
    write_fake_engine(tmp_path, convertible=convertible, pool=pool)
    result = run_python(
        """
        import sys, traceback
        try:
            import tarnwick_vida.bundle
        except Exception as failure:
            print(type(failure).__name__ + ": " + str(failure))
        print("loaded" if "tarnwick_vida.bundle" in sys.modules else "not loaded")
        # A repaired environment loads on the next attempt.
        import tarnwick.const, tarnwick.data.bundle, enum
        if not hasattr(tarnwick.data.bundle, "ProgressedProcessPoolExecutor"):
            tarnwick.data.bundle.ProgressedProcessPoolExecutor = object
        if "CONVERTIBLE" not in tarnwick.const.INSTRUMENT_TYPE.__members__:
            class INSTRUMENT_TYPE(str, enum.Enum):
                CS = "CS"; FUTURE = "Future"; ETF = "ETF"; LOF = "LOF"; INDX = "INDX"; OPTION = "Option"
                CONVERTIBLE = "Convertible"
            tarnwick.const.INSTRUMENT_TYPE = INSTRUMENT_TYPE
        import tarnwick_vida.bundle as bundle
        print(sorted(bundle.TAG_MAP)[0])
        """,
        pythonpath=[tmp_path],
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == error.format(root=tmp_path)
    assert lines[1] == "not loaded"
    assert lines[2] == "convertible"


MISSING_NAME_SETUPS = {
    # The engine's module has no such name: its file is named.
    "file": "",
    # A module that no file holds.
    "no file": "import sys, types, tarnwick.data\n"
               "sys.modules['tarnwick.data.bundle'] = types.ModuleType('tarnwick.data.bundle')",
    # A module whose __getattr__ fails with another error: that error passes as it is.
    "other error": "import tarnwick.data.bundle\n"
                   "def refuse(name):\n"
                   "    if name.startswith('__'):\n"
                   "        raise AttributeError(name)\n"
                   "    raise LookupError('no ' + name + ' in this build')\n"
                   "tarnwick.data.bundle.__getattr__ = refuse",
}


@pytest.mark.parametrize("setup, expected", [
    ("file", ["ImportError", "cannot import name 'ProgressedProcessPoolExecutor' from 'tarnwick.data.bundle' "
              "({root}/tarnwick/data/bundle.py)", "tarnwick.data.bundle", "{root}/tarnwick/data/bundle.py"]),
    ("no file", ["ImportError", "cannot import name 'ProgressedProcessPoolExecutor' from 'tarnwick.data.bundle' "
                 "(unknown location)", "tarnwick.data.bundle", None]),
    ("other error", ["LookupError", "no ProgressedProcessPoolExecutor in this build", None, None]),
])
def test_a_name_a_component_lacks_fails_the_load_as_the_hosts_own_import_does(tmp_path, setup, expected):
    write_fake_engine(tmp_path, pool=False)
    result = run_python(
        MISSING_NAME_SETUPS[setup] + """
import json


def failure_of(load):
    try:
        load()
    except Exception as error:
        return [type(error).__name__, str(error), getattr(error, "name", None), getattr(error, "path", None)]


def ours():
    import tarnwick_vida.bundle


def hosts():
    from tarnwick.data.bundle import ProgressedProcessPoolExecutor


print(json.dumps([failure_of(ours), failure_of(hosts)]))
""",
        pythonpath=[tmp_path],
    )
    assert result.returncode == 0, result.stderr
    ours, hosts = json.loads(result.stdout)
    assert ours == hosts
    assert ours == [None if part is None else part.format(root=tmp_path) for part in expected]


def test_a_missing_component_fails_the_load(tmp_path):
    write_fake_engine(tmp_path)
    (tmp_path / "velquo" / "__init__.py").unlink()
    (tmp_path / "velquo").rmdir()
    (tmp_path / "velquo.py").write_text("raise ImportError('no market data client here')\n")
    result = run_python("import tarnwick_vida.bundle", pythonpath=[tmp_path])
    assert result.returncode != 0
    assert "ImportError: no market data client here" in result.stderr
