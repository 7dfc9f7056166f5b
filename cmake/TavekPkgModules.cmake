# SPDX-License-Identifier: Apache-2.0
# tavek_pkg_modules(<prefix> <module>...): pkg_check_modules(<prefix>
# REQUIRED IMPORTED_TARGET <module>...), with every library the modules name
# looked for first in the folders they name.
#
# tpm2-tss's .pc files write "Libs: -ltss2-esys -L${libdir}". FindPkgConfig
# looks for a library only in the -L folders that come before its -l, so
# for those it searches the default paths alone and, with Debian's
# libtss2-dev installed, links /usr/lib's copy although PKG_CONFIG_PATH
# named another tpm2-tss: that one's headers then meet the system's library.
# Here each library is looked up in all the folders the modules name, then
# in the default paths, and PkgConfig::<prefix> links exactly those files
# (CMake puts their folders into the build tree's run path). Nothing is
# cached, so a library found by an earlier configure does not linger.
# A macro, so that the variables pkg_check_modules sets (<prefix>_VERSION,
# <prefix>_<module>_VERSION, ...) are the caller's.
macro(tavek_pkg_modules prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  set(${prefix}_LINK_LIBRARIES "")
  foreach(_tavek_pkg_name IN LISTS ${prefix}_LIBRARIES)
    unset(_tavek_pkg_library)
    if(${prefix}_LIBRARY_DIRS)
      find_library(_tavek_pkg_library NAMES ${_tavek_pkg_name} PATHS ${${prefix}_LIBRARY_DIRS}
                   NO_DEFAULT_PATH NO_CACHE)
    endif()
    if(NOT _tavek_pkg_library)
      unset(_tavek_pkg_library)
      find_library(_tavek_pkg_library NAMES ${_tavek_pkg_name} NO_CACHE)
    endif()
    if(NOT _tavek_pkg_library)
      # As FindPkgConfig does: the bare name, for the linker to find.
      set(_tavek_pkg_library ${_tavek_pkg_name})
    endif()
    list(APPEND ${prefix}_LINK_LIBRARIES ${_tavek_pkg_library})
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${${prefix}_LINK_LIBRARIES})
  unset(_tavek_pkg_name)
  unset(_tavek_pkg_library)
endmacro()
