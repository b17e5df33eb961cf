# Botan 3 for the lattice-based signature engine (corvane.core.pqc._dilithium).
#
# Defines:
#   CORVANE_WITH_ENGINE     option (default ON): build the engine; Botan 3 is then
#                           required and its absence stops the configuration.
#   CORVANE_ENGINE_ENABLED  ON when the engine is built, OFF otherwise.
#   corvane::botan          Botan 3 (static archive where there is one) with its
#                           include directories; defined only when the engine is on.
#
# Botan is looked up with pkg-config (module botan-3). scripts/install-deps.sh
# provides it and prints the PKG_CONFIG_PATH entry that finds it.

option(CORVANE_WITH_ENGINE
  "Build the lattice-based signature engine (needs Botan 3); OFF leaves the lattice-based signatures unavailable"
  ON)
option(CORVANE_BOTAN_STATIC
  "Link Botan's static archive where pkg-config's libdir has one (else the shared library)"
  ON)

set(CORVANE_ENGINE_ENABLED OFF)

if(NOT CORVANE_WITH_ENGINE)
  message(STATUS "corvane: lattice-based signature engine disabled (CORVANE_WITH_ENGINE=OFF); "
                 "the lattice-based signatures are unavailable in this build")
  return()
endif()

find_package(PkgConfig REQUIRED)
# pkg-config's answer is kept in the cache; another search path (the install
# of another module set, say) asks again, so the engine links what it names.
if(NOT "$ENV{PKG_CONFIG_PATH}" STREQUAL "${CORVANE_BOTAN_SEARCH_PATH}")
  unset(__pkg_config_checked_BOTAN CACHE)
  set(CORVANE_BOTAN_SEARCH_PATH "$ENV{PKG_CONFIG_PATH}" CACHE INTERNAL
      "PKG_CONFIG_PATH with which Botan was last looked up")
endif()
pkg_check_modules(BOTAN QUIET IMPORTED_TARGET botan-3)

# Not on the search path: take the install scripts/install-deps.sh keeps in its
# cache, so that a build started without its PKG_CONFIG_PATH still finds it.
if(NOT BOTAN_FOUND)
  set(_corvane_deps_cache "")
  if(NOT "$ENV{CORVANE_DEPS_CACHE}" STREQUAL "")
    set(_corvane_deps_cache "$ENV{CORVANE_DEPS_CACHE}")
  elseif(NOT "$ENV{HOME}" STREQUAL "")
    set(_corvane_deps_cache "$ENV{HOME}/.cache/corvane-deps")
  endif()
  if(_corvane_deps_cache)
    # Installs of every module set, the older layout included; the newest
    # version wins.
    file(GLOB _corvane_botan_pcs "${_corvane_deps_cache}/botan-static-*/botan-3.*/lib/pkgconfig/botan-3.pc"
                                 "${_corvane_deps_cache}/botan-3.*/lib/pkgconfig/botan-3.pc")
    if(_corvane_botan_pcs)
      list(SORT _corvane_botan_pcs COMPARE NATURAL ORDER DESCENDING)
      list(GET _corvane_botan_pcs 0 _corvane_botan_pc)
      get_filename_component(_corvane_botan_pc_dir "${_corvane_botan_pc}" DIRECTORY)
      if("$ENV{PKG_CONFIG_PATH}" STREQUAL "")
        set(ENV{PKG_CONFIG_PATH} "${_corvane_botan_pc_dir}")
      else()
        set(ENV{PKG_CONFIG_PATH} "${_corvane_botan_pc_dir}:$ENV{PKG_CONFIG_PATH}")
      endif()
      pkg_check_modules(BOTAN QUIET IMPORTED_TARGET botan-3)
    endif()
  endif()
  unset(_corvane_deps_cache)
  unset(_corvane_botan_pcs)
  unset(_corvane_botan_pc)
  unset(_corvane_botan_pc_dir)
endif()

if(NOT BOTAN_FOUND)
  message(FATAL_ERROR
    "corvane: Botan 3 (pkg-config module botan-3) was not found; the lattice-based "
    "signature engine needs it.\n"
    "Install it with\n"
    "    bash scripts/install-deps.sh      (or: make setup)\n"
    "which installs Debian's libbotan-3-dev where the release has it, or else builds "
    "Botan from Debian's botan3 source into ~/.cache/corvane-deps, and then configure "
    "with the PKG_CONFIG_PATH it prints:\n"
    "    PKG_CONFIG_PATH=\"$(bash scripts/install-deps.sh --pkg-config-path)\" ...\n"
    "To build without the engine, configure explicitly with -DCORVANE_WITH_ENGINE=OFF; "
    "the lattice-based signatures are then unavailable.")
endif()

# The engine needs Botan's Dilithium (round 3) module.
set(_corvane_botan_build_h "")
foreach(_dir IN LISTS BOTAN_INCLUDE_DIRS BOTAN_INCLUDEDIR)
  if(EXISTS "${_dir}/botan/build.h")
    set(_corvane_botan_build_h "${_dir}/botan/build.h")
    break()
  endif()
endforeach()
if(_corvane_botan_build_h)
  file(STRINGS "${_corvane_botan_build_h}" _corvane_botan_has_dilithium
       REGEX "^#define BOTAN_HAS_DILITHIUM ")
  if(NOT _corvane_botan_has_dilithium)
    message(FATAL_ERROR
      "corvane: the Botan ${BOTAN_VERSION} found (${_corvane_botan_build_h}) is built without "
      "its Dilithium module, which the lattice-based signature engine needs. Build Botan "
      "with scripts/install-deps.sh, or configure with -DCORVANE_WITH_ENGINE=OFF (the "
      "lattice-based signatures are then unavailable).")
  endif()
endif()

# Prefer the static archive: the engine module then needs no Botan at load.
set(_corvane_botan_archive "")
if(CORVANE_BOTAN_STATIC)
  foreach(_dir IN LISTS BOTAN_LIBDIR BOTAN_STATIC_LIBRARY_DIRS BOTAN_LIBRARY_DIRS)
    if(EXISTS "${_dir}/libbotan-3.a")
      set(_corvane_botan_archive "${_dir}/libbotan-3.a")
      break()
    endif()
  endforeach()
endif()

if(NOT TARGET corvane::botan)
  add_library(corvane::botan INTERFACE IMPORTED)
  target_compile_features(corvane::botan INTERFACE cxx_std_20)
  if(_corvane_botan_archive)
    # The archive plus what it links against (pkg-config --static), each resolved
    # here; a library the archive names but the machine lacks (a distribution
    # build's compression or TPM backends) is left out: the engine does not use it.
    set(_corvane_botan_deps "")
    foreach(_lib IN LISTS BOTAN_STATIC_LIBRARIES)
      if(_lib STREQUAL "botan-3")
        continue()
      endif()
      find_library(_corvane_botan_dep_${_lib} NAMES ${_lib}
                   HINTS ${BOTAN_STATIC_LIBRARY_DIRS})
      mark_as_advanced(_corvane_botan_dep_${_lib})
      if(_corvane_botan_dep_${_lib})
        list(APPEND _corvane_botan_deps "${_corvane_botan_dep_${_lib}}")
      elseif(NOT _lib MATCHES "^(pthread|dl|m|rt|c)$")
        message(STATUS "corvane: Botan's static dependency '${_lib}' not found; linking without it")
      endif()
    endforeach()
    find_package(Threads REQUIRED)
    set_target_properties(corvane::botan PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${BOTAN_STATIC_INCLUDE_DIRS}"
      INTERFACE_LINK_LIBRARIES "${_corvane_botan_archive};${_corvane_botan_deps};Threads::Threads")
    if(BOTAN_STATIC_CFLAGS_OTHER)
      set_property(TARGET corvane::botan APPEND PROPERTY
        INTERFACE_COMPILE_OPTIONS ${BOTAN_STATIC_CFLAGS_OTHER})
    endif()
    set(_corvane_botan_linkage "static: ${_corvane_botan_archive}")
  else()
    # Only a shared library (e.g. Debian's libbotan-3-dev without its archive).
    set_target_properties(corvane::botan PROPERTIES
      INTERFACE_LINK_LIBRARIES PkgConfig::BOTAN)
    set(_corvane_botan_linkage "via pkg-config: ${BOTAN_LINK_LIBRARIES}")
  endif()
endif()

set(CORVANE_ENGINE_ENABLED ON)
message(STATUS "corvane: lattice-based signature engine on Botan ${BOTAN_VERSION} (${_corvane_botan_linkage})")

unset(_corvane_botan_build_h)
unset(_corvane_botan_has_dilithium)
unset(_corvane_botan_archive)
unset(_corvane_botan_deps)
unset(_corvane_botan_linkage)
