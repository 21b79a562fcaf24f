"""Builds the package kdsearch together with the project's shared libraries.

The C++ project in the folder above (in an sdist: the folder cxx, where the
sdist puts a copy of it) is configured and built with CMake (its libraries and
module only), its runtime part installed into a staging folder,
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

from setuptools import Distribution, find_packages, setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
SDIST_PROJECT_DIR = os.path.join(HERE, "cxx")
PROJECT_DIR = SDIST_PROJECT_DIR if os.path.isdir(SDIST_PROJECT_DIR) else os.path.dirname(HERE)
# What of the project the libraries and the module are built from.
PROJECT_PARTS = ["CMakeLists.txt", "cmake", "host", "gateway", "search", "tools"]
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
        # An editable install is the source tree's package, which uses the
        # libraries of the build directory; a copy in the source tree would
        # shadow that build.
        if getattr(self, "editable_mode", False):
            return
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


class SdistWithProject(sdist):
    """An sdist that carries the C++ project, so that a wheel builds from it alone."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        for part in PROJECT_PARTS:
            source = os.path.join(PROJECT_DIR, part)
            target = os.path.join(base_dir, "cxx", part)
            if os.path.isdir(source):
                shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__"))
            else:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy2(source, target)


class PlatformDistribution(Distribution):
    """The package holds compiled libraries: its wheel is for this platform only."""

    def has_ext_modules(self):
        return True


setup(version=project_version(), packages=find_packages(include=["kdsearch", "kdsearch.*"]), zip_safe=False,
      cmdclass={"build_py": BuildWithLibraries, "sdist": SdistWithProject}, distclass=PlatformDistribution)
