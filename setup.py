"""Builds tarnwick_vida.bundle with CMake; the metadata lives in pyproject.toml."""
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Builds the extension target of the CMake project and copies it into place.

    The CMake build directory is kept between builds, so a reinstall after a
    small change recompiles only what changed.
    """

    def build_extension(self, ext):
        build_dir = os.environ.get("TARNWICK_VIDA_CMAKE_BUILD_DIR", os.path.join(ROOT, "build", "cmake"))
        subprocess.check_call(
            [
                "cmake",
                "-S",
                ROOT,
                "-B",
                build_dir,
                "-DCMAKE_BUILD_TYPE=Release",
                "-DPython3_EXECUTABLE=" + sys.executable,
            ]
        )
        jobs = str(os.cpu_count() or 2)
        target = ext.name.rsplit(".", 1)[-1]
        subprocess.check_call(["cmake", "--build", build_dir, "--target", target, "-j", jobs])
        built = os.path.join(build_dir, os.path.basename(self.get_ext_filename(ext.name)))
        installed = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(installed), exist_ok=True)
        shutil.copyfile(built, installed)


setup(ext_modules=[CMakeExtension("tarnwick_vida.bundle"), CMakeExtension("tarnwick_vida._storekeeper")], cmdclass={"build_ext": CMakeBuild})
