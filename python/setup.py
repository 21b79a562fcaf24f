"""Builds the package kdsearch together with the project's shared libraries.

The C++ project in the folder above is configured and built with CMake (its
libraries and module only), its runtime part installed into a staging folder,
and the libraries and the module copied into the package as kdsearch/_lib,
where the package looks before any build directory. The installed libraries
find each other through their RPATH ($ORIGIN). Needs cmake and a C++ compiler,
nothing from the network. CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs
(default: every core); CC and CXX choose the compilers as for any CMake build.
"""

import glob
import os
import re
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT_DIR = os.path.dirname(HERE)
LIBRARY_DIR = "_lib"  # kdsearch._libraries.PACKAGED_DIR


def project_version():
    """The version of the C++ project, which the package shares."""
    try:
        with open(os.path.join(PROJECT_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
            found = re.search(r"project\(\s*kdsearch\s+VERSION\s+([0-9.]+)", f.read())
    except FileNotFoundError:
        found = None
    if found is None:
        raise SystemExit(f"kdsearch: no CMake project kdsearch in {PROJECT_DIR}; the package is built "
                         "from the python folder of a full source tree")
    return found.group(1)


class BuildWithLibraries(build_py):
    """build_py that also builds the C++ libraries and puts them into the package."""

    def run(self):
        super().run()
        build_temp = self.get_finalized_command("build").build_temp
        cmake_build = os.path.join(os.path.abspath(build_temp), "cmake")
        stage = os.path.join(os.path.abspath(build_temp), "stage")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        # The module goes beside the libraries: one folder, one RPATH.
        self.spawn(["cmake", "-S", PROJECT_DIR, "-B", cmake_build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DKV_BUILD_TESTS=OFF", "-DKV_BUILD_BENCH=OFF", "-DKV_BUILD_CLI=OFF",
                    "-DCMAKE_INSTALL_LIBDIR=lib", "-DKV_INSTALL_MODULEDIR=lib"])
        self.spawn(["cmake", "--build", cmake_build, "-j", jobs])
        shutil.rmtree(stage, ignore_errors=True)
        self.spawn(["cmake", "--install", cmake_build, "--prefix", stage, "--component", "runtime"])
        target = os.path.join(self.build_lib, "kdsearch", LIBRARY_DIR)
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        libraries = sorted(glob.glob(os.path.join(stage, "lib", "*.so")))
        if not libraries:
            raise SystemExit(f"kdsearch: the CMake build installed no libraries into {stage}")
        for library in libraries:
            shutil.copy2(library, target)


class PlatformDistribution(Distribution):
    """The package holds compiled libraries: its wheel is for this platform only."""

    def has_ext_modules(self):
        return True


setup(version=project_version(), cmdclass={"build_py": BuildWithLibraries}, distclass=PlatformDistribution)
