"""Type hints of the zelk package (see the docstrings in zelk/__init__.py)."""

import os
from dataclasses import dataclass
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional, Sequence,
                    SupportsFloat, SupportsIndex, Tuple, Union)

import numpy as np
import numpy.typing as npt

__version__: str

_Path = Union[str, os.PathLike[str]]
_Key = Union[str, SupportsIndex]
# A number (a Python or numpy one, or the tool's text for one).
_Number = Union[SupportsFloat, str]
# A number, or (seconds, value) points.
_Value = Union[_Number, Sequence[Tuple[SupportsFloat, SupportsFloat]], npt.NDArray[Any]]
_Int = SupportsIndex

class ZelkError(RuntimeError): ...
class ZelkWarning(UserWarning): ...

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
    report: Optional[Dict[str, Any]]

class Unit:
    @property
    def module(self) -> Module: ...
    @property
    def rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def mask(self) -> int: ...
    def __setitem__(self, key: _Key, value: _Number) -> None: ...
    def __getitem__(self, key: _Key) -> float: ...
    def text(self, key: _Key) -> str: ...
    def reset(self) -> None: ...
    def process(
        self, block: npt.ArrayLike, *, out: Optional[np.ndarray] = None, channels_first: Optional[bool] = None
    ) -> np.ndarray: ...

class Module:
    @property
    def parameters(self) -> Tuple[Parameter, ...]: ...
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
        rate: _Int,
        *,
        block: _Int = 1024,
        mask: Optional[_Int] = None,
        tail: SupportsFloat = 0.0,
        out: Optional[np.ndarray] = None,
        channels_first: Optional[bool] = None,
        params: Optional[Mapping[_Key, _Value]] = None,
        private: bool = False,
        **named: _Value,
    ) -> np.ndarray: ...
    def unit(
        self,
        rate: _Int = 48000,
        channels: _Int = 1,
        *,
        mask: Optional[_Int] = None,
        params: Optional[Mapping[_Key, _Number]] = None,
        **named: _Number,
    ) -> Unit: ...
    def response(
        self,
        rate: _Int = 48000,
        *,
        frequencies: Optional[npt.ArrayLike] = None,
        params: Optional[Mapping[_Key, Union[_Number, Sequence[SupportsFloat], npt.NDArray[Any]]]] = None,
        private: bool = False,
        **named: Union[_Number, Sequence[SupportsFloat], npt.NDArray[Any]],
    ) -> Response: ...

def tool_path() -> str: ...
def default_module_path() -> str: ...
def load(path_or_name: Optional[_Path] = None) -> Module: ...
def process_file(
    input: _Path,
    output: _Path,
    *,
    module: Union[_Path, Module, None] = None,
    block: Optional[_Int] = None,
    mask: Optional[_Int] = None,
    tail: Optional[SupportsFloat] = None,
    type: Optional[str] = None,
    encoding: Optional[str] = None,
    bits: Optional[_Int] = None,
    zero_nonfinite: bool = False,
    params: Optional[Mapping[_Key, _Value]] = None,
    **named: _Value,
) -> FileResult: ...
def process_files(
    inputs: Union[_Path, Iterable[_Path]],
    out_dir: _Path,
    *,
    workers: Optional[_Int] = None,
    client: Any = None,
    format: Optional[str] = None,
    timeout: Optional[SupportsFloat] = None,
    progress: Union[bool, Callable[[FileResult, int, int], None], None] = None,
    module: Union[_Path, Module, None] = None,
    block: Optional[_Int] = None,
    mask: Optional[_Int] = None,
    tail: Optional[SupportsFloat] = None,
    type: Optional[str] = None,
    encoding: Optional[str] = None,
    bits: Optional[_Int] = None,
    zero_nonfinite: bool = False,
    params: Optional[Mapping[_Key, _Value]] = None,
    **named: _Value,
) -> List[FileResult]: ...
