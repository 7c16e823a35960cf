"""pip install --no-build-isolation ./python (from the project's root).

Builds with CMake only what the package installs: the extension, the module
and the zelk-host tool (Release, in parallel; no tests, benchmarks, fuzzing
or cross builds, and no other tool or bridge), then puts the extension,
the module and the zelk-host tool into the package, so that the installed
package needs nothing beside it: zelk.load() finds the module in
zelk/bin/, and process_file runs zelk/bin/zelk-host. Only Debian's
setuptools, pybind11 and numpy are needed; nothing is downloaded."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
VERSION = re.search(r"project\(\w+ VERSION ([\d.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DZELK_BUILD_TESTS=OFF", "-DZELK_BUILD_BENCHMARKS=OFF", "-DZELK_FUZZ=OFF",
                        "-DZELK_SANITIZE=", "-DZELK_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"],
                       check=True)
        # zelk_python depends on the module and the tool: the three targets
        # and the libraries under them are all that is built.
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target", "zelk_python"],
                       check=True)
        package = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        (package / "bin").mkdir(parents=True, exist_ok=True)
        shutil.copy2(next((build / "python" / "zelk").glob("_zelk*.so")),
                     self.get_ext_fullpath(ext.name))
        for name in ("zelk-host", "dsp_lowpass_simple64.so"):
            shutil.copy2(build / "bin" / name, package / "bin" / name)
        (package / "_location.py").write_text(
            "# Where zelk finds its module and the zelk-host tool (written by setup.py).\n"
            "# Relative paths are relative to this folder.\n"
            'MODULE = "bin/dsp_lowpass_simple64.so"\nTOOL = "bin/zelk-host"\n'
            f'VERSION = "{VERSION}"\n')


setup(
    name="zelk",
    version=VERSION,
    description="Drive ZELK DSP modules from numpy; batch-process audio files locally or on Dask",
    packages=["zelk"],
    package_dir={"zelk": str(HERE / "zelk")},
    package_data={"zelk": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("zelk._zelk", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"dask": ["distributed"]},
    zip_safe=False,
)
