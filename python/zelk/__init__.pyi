"""Type hints of the zelk package (see the docstrings in zelk/__init__.py)."""

import os
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, os.PathLike[str]]
_Key = Union[str, int]
# A number (or the tool's text for one), or (seconds, value) points.
_Value = Union[float, str, Sequence[Tuple[float, float]]]

class ZelkError(RuntimeError): ...

class Parameter(NamedTuple):
    name: str
    minimum: float
    maximum: float
    default: float
    label: str
    description: str

class CurveSummary(NamedTuple):
    label: str
    parameters: dict[str, float]
    dc_gain_db: float
    minus_3db_hz: Optional[float]
    minus_6db_hz: Optional[float]
    slope_1_octave_db_per_octave: Optional[float]
    slope_2_octaves_db_per_octave: Optional[float]

@dataclass
class Response:
    rate: int
    parameter: Optional[str]
    labels: List[str]
    frequencies: npt.NDArray[np.float64]
    gain_db: npt.NDArray[np.float64]
    phase_deg: npt.NDArray[np.float64]
    summary: List[CurveSummary]
    def __iter__(self) -> Iterator[np.ndarray]: ...

@dataclass
class FileResult:
    input: str
    output: str
    ok: bool
    status: int
    error: Optional[str]
    warnings: List[str]
    seconds: float

class Unit:
    module: Module
    @property
    def rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def mask(self) -> int: ...
    def __setitem__(self, key: _Key, value: Union[float, str]) -> None: ...
    def __getitem__(self, key: _Key) -> float: ...
    def text(self, key: _Key) -> str: ...
    def reset(self) -> None: ...
    def process(self, block: npt.ArrayLike) -> np.ndarray: ...

class Module:
    parameters: Tuple[Parameter, ...]
    def __init__(self, path: _Path) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def version(self) -> str: ...
    @property
    def unit_size(self) -> int: ...
    def index(self, key: _Key) -> int: ...
    def process(
        self,
        x: npt.ArrayLike,
        rate: int,
        *,
        block: int = 1024,
        mask: int = 0xFFFF,
        tail: float = 0.0,
        params: Optional[Mapping[_Key, _Value]] = None,
        private: bool = False,
        **named: _Value,
    ) -> np.ndarray: ...
    def unit(
        self,
        rate: int = 48000,
        channels: int = 1,
        *,
        mask: int = 0xFFFF,
        params: Optional[Mapping[_Key, Union[float, str]]] = None,
        **named: Union[float, str],
    ) -> Unit: ...
    def response(
        self,
        rate: int = 48000,
        *,
        frequencies: Optional[npt.ArrayLike] = None,
        params: Optional[Mapping[_Key, Union[float, str, Sequence[float]]]] = None,
        **named: Union[float, str, Sequence[float]],
    ) -> Response: ...

def tool_path() -> str: ...
def default_module_path() -> str: ...
def load(path_or_name: Optional[_Path] = None) -> Module: ...
def process_file(
    input: _Path,
    output: _Path,
    *,
    module: Union[_Path, Module, None] = None,
    block: Optional[int] = None,
    mask: Optional[int] = None,
    tail: Optional[float] = None,
    params: Optional[Mapping[_Key, _Value]] = None,
    **named: _Value,
) -> FileResult: ...
def process_files(
    inputs: Union[_Path, Iterable[_Path]],
    out_dir: _Path,
    *,
    workers: Optional[int] = None,
    client: Any = None,
    format: Optional[str] = None,
    progress: Union[bool, Callable[[FileResult, int, int], None], None] = None,
    module: Union[_Path, Module, None] = None,
    block: Optional[int] = None,
    mask: Optional[int] = None,
    tail: Optional[float] = None,
    params: Optional[Mapping[_Key, _Value]] = None,
    **named: _Value,
) -> List[FileResult]: ...
