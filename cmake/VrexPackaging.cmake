# Installation rules, pkg-config file, CMake package configuration, the PHP
# extension build and the Debian packages (CPack).
#
# Components (one Debian package each):
#   libvrex1     libvrex.so.1 and the data root's lock file
#   libvrex-dev  vrex.h, the libvrex.so link, vrex.pc, the CMake package
#   vrex-tools   vrex-dict, vrex-check, vrex-rulec, vrex-tune and their man pages
#   php-vrex     the PHP extension vrex.so and its ini file
#
# Debian packages are made from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (see packaging/build-debs.sh).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VREX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vrex)

# ------------------------------------------------------------- library
target_include_directories(vrex PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS vrex EXPORT vrexTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libvrex1
                NAMELINK_COMPONENT libvrex-dev)
install(FILES ${CMAKE_SOURCE_DIR}/engine/vrex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT libvrex-dev)

# The loader takes a read lock on "<data root>.vrex-lock" and never creates
# it; the runtime package ships the data root with an empty lock file.
if(VREX_DEFAULT_DATA_ROOT MATCHES "^/usr/(.+)$")
  string(REGEX REPLACE "/$" "" VREX_DATA_ROOT_REL "${CMAKE_MATCH_1}")
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/.vrex-lock "")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/.vrex-lock DESTINATION ${VREX_DATA_ROOT_REL}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT libvrex1)
endif()

# ------------------------------------------------- pkg-config and CMake
# vrex.pc is written at install time so that it names the prefix actually
# installed to (cmake --install --prefix DIR).
set(PREFIX "@PREFIX@")
configure_file(${CMAKE_SOURCE_DIR}/cmake/vrex.pc.in ${CMAKE_BINARY_DIR}/packaging/vrex.pc.in @ONLY)
unset(PREFIX)
install(CODE "
  file(READ \"${CMAKE_BINARY_DIR}/packaging/vrex.pc.in\" _vrex_pc)
  string(REPLACE \"@PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" _vrex_pc \"\${_vrex_pc}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/packaging/vrex.pc\" \"\${_vrex_pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"${CMAKE_BINARY_DIR}/packaging/vrex.pc\")
" COMPONENT libvrex-dev)

install(EXPORT vrexTargets NAMESPACE vrex:: FILE vrexTargets.cmake DESTINATION ${VREX_CMAKE_DIR}
        COMPONENT libvrex-dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/vrexConfig.cmake.in
    ${CMAKE_BINARY_DIR}/packaging/vrexConfig.cmake INSTALL_DESTINATION ${VREX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/vrexConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vrexConfig.cmake
              ${CMAKE_BINARY_DIR}/packaging/vrexConfigVersion.cmake
        DESTINATION ${VREX_CMAKE_DIR} COMPONENT libvrex-dev)

# --------------------------------------------------- tools and man pages
set(VREX_INSTALLED_TOOLS "")
foreach(tool vrex-dict vrex-check vrex-rulec vrex-tune)
  if(TARGET ${tool})
    list(APPEND VREX_INSTALLED_TOOLS ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vrex-tools)
    set(page ${CMAKE_SOURCE_DIR}/docs/man/${tool}.1)
    if(EXISTS ${page})
      set(gz ${CMAKE_BINARY_DIR}/man/${tool}.1.gz)
      add_custom_command(OUTPUT ${gz}
          COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
          COMMAND gzip -9 -n -c ${page} > ${gz}
          DEPENDS ${page} VERBATIM)
      list(APPEND VREX_MAN_PAGES ${gz})
      install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT vrex-tools)
    endif()
  endif()
endforeach()
if(VREX_MAN_PAGES)
  add_custom_target(vrex_man ALL DEPENDS ${VREX_MAN_PAGES})
endif()

# ------------------------------------------------------ PHP extension
# Built with phpize against this tree's vrex.h and libvrex.so. Off in the
# sanitizer builds: PHP would have to load the sanitizer runtimes first.
set(VREX_BUILD_PHP_DEFAULT ON)
if(VREX_SANITIZE OR VREX_TSAN)
  set(VREX_BUILD_PHP_DEFAULT OFF)
endif()
option(VREX_BUILD_PHP "Build the PHP extension (needs phpize and php-config)" ${VREX_BUILD_PHP_DEFAULT})
set(VREX_HAVE_PHP OFF)
if(VREX_BUILD_PHP)
  find_program(VREX_PHPIZE NAMES phpize8.2 phpize)
  find_program(VREX_PHP_CONFIG NAMES php-config8.2 php-config)
  if(VREX_PHPIZE AND VREX_PHP_CONFIG)
    set(VREX_HAVE_PHP ON)
  else()
    message(STATUS "phpize/php-config not found: the PHP extension is not built")
  endif()
endif()
if(VREX_HAVE_PHP)
  execute_process(COMMAND ${VREX_PHP_CONFIG} --extension-dir OUTPUT_VARIABLE VREX_PHP_EXTDIR
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${VREX_PHP_CONFIG} --version OUTPUT_VARIABLE VREX_PHP_VERSION
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${VREX_PHP_CONFIG} --phpapi OUTPUT_VARIABLE VREX_PHP_API
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" VREX_PHP_MAJMIN "${VREX_PHP_VERSION}")
  set(VREX_PHP_EXT ${CMAKE_BINARY_DIR}/php-ext/modules/vrex.so)
  add_custom_command(OUTPUT ${VREX_PHP_EXT}
      COMMAND ${CMAKE_COMMAND} -E env PHPIZE=${VREX_PHPIZE}
              bash ${CMAKE_SOURCE_DIR}/php/build-ext.sh ${CMAKE_BINARY_DIR}/php-ext
                   ${CMAKE_SOURCE_DIR} $<TARGET_FILE_DIR:vrex>
      DEPENDS vrex ${CMAKE_SOURCE_DIR}/php/vrex.c ${CMAKE_SOURCE_DIR}/php/php_vrex.h
              ${CMAKE_SOURCE_DIR}/php/config.m4 ${CMAKE_SOURCE_DIR}/php/build-ext.sh
      COMMENT "Building the PHP extension vrex.so" VERBATIM)
  add_custom_target(php_ext ALL DEPENDS ${VREX_PHP_EXT})

  # The database builder of the PHPT suite (php/tests/make-data-root.sh).
  if(TARGET vrex_compiler)
    add_executable(vrex-phpt-db ${CMAKE_SOURCE_DIR}/php/tests/make_phpt_db.cpp)
    target_link_libraries(vrex-phpt-db PRIVATE vrex_compiler)
    set_target_properties(vrex-phpt-db PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/php-tests)
  endif()

  # The extension directory lies under /usr; install it under the prefix.
  string(REGEX REPLACE "^/usr/" "" VREX_PHP_EXTDIR_REL "${VREX_PHP_EXTDIR}")
  install(FILES ${VREX_PHP_EXT} DESTINATION ${VREX_PHP_EXTDIR_REL}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT php-vrex)
  # Not a CMake target, so strip it here for cmake --install --strip and CPack.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VREX_PHP_EXTDIR_REL}/vrex.so\")
    endif()
  " COMPONENT php-vrex)
  # The ini file goes to /etc for the prefix /usr, else under the prefix.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(_vrex_etc \"/etc\")
    else()
      set(_vrex_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    file(INSTALL DESTINATION \"\${_vrex_etc}/php/${VREX_PHP_MAJMIN}/mods-available\"
         TYPE FILE FILES \"${CMAKE_SOURCE_DIR}/php/vrex.ini\")
    file(INSTALL DESTINATION \"\${_vrex_etc}/vrex/rules.d\"
         TYPE FILE FILES \"${CMAKE_SOURCE_DIR}/packaging/local-rules/README\")
  " COMPONENT php-vrex)
  # The default rule pack, compiled (rules/): installing the package
  # protects PHP at once. Its sources go along for vrex-local-rules, which
  # compiles them with the operator's rules in /etc/vrex/rules.d.
  if(TARGET rules_pack AND VREX_DATA_ROOT_REL)
    set(_pack ${CMAKE_BINARY_DIR}/rules/root)
    install(FILES ${_pack}/sigs/PA_RULES_VERSION/.rules ${_pack}/sigs/PA_RULES_VERSION/.rulesdump
                  ${_pack}/sigs/PA_RULES_VERSION/.rules.v2
            DESTINATION ${VREX_DATA_ROOT_REL}/sigs/PA_RULES_VERSION COMPONENT php-vrex)
    install(FILES ${_pack}/rules_whitelist DESTINATION ${VREX_DATA_ROOT_REL} COMPONENT php-vrex)
    install(FILES ${VREX_RULES_SOURCES} DESTINATION ${CMAKE_INSTALL_DATADIR}/vrex/rules
            COMPONENT php-vrex)
    install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/local-rules/vrex-local-rules
            DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT php-vrex)
  endif()
endif()

# ---------------------------------------------------- Debian packages
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vrex)
set(CPACK_PACKAGE_VENDOR "vrex")
set(CPACK_PACKAGE_CONTACT "vrex maintainers <vrex@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/debs)
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision (the version's part after '-'): the package test
# builds a second set with a higher one to test a real upgrade.
set(VREX_DEB_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VREX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(VREX_DEB_VERSION "${PROJECT_VERSION}-${VREX_DEB_RELEASE}")

set(CPACK_COMPONENTS_ALL libvrex1 libvrex-dev)
if(VREX_INSTALLED_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL vrex-tools)
endif()
if(VREX_HAVE_PHP)
  list(APPEND CPACK_COMPONENTS_ALL php-vrex)
endif()

set(CPACK_DEBIAN_LIBVREX1_PACKAGE_NAME libvrex1)
set(CPACK_DEBIAN_LIBVREX1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBVREX1_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_LIBVREX1_DESCRIPTION "vrex rules engine - runtime library
libvrex.so.1 loads the vrex rules databases and judges hooked PHP calls
against them. The package also provides the data root
/usr/share/vrex-php-opts/ with its lock file.")

set(CPACK_DEBIAN_LIBVREX-DEV_PACKAGE_NAME libvrex-dev)
set(CPACK_DEBIAN_LIBVREX-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBVREX-DEV_PACKAGE_DEPENDS "libvrex1 (= ${VREX_DEB_VERSION})")
set(CPACK_COMPONENT_LIBVREX-DEV_DESCRIPTION "vrex rules engine - development files
The C header vrex.h, the libvrex.so link, the pkg-config file vrex.pc and
the CMake package configuration (find_package(vrex), target vrex::vrex).")

set(CPACK_DEBIAN_VREX-TOOLS_PACKAGE_NAME vrex-tools)
set(CPACK_DEBIAN_VREX-TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_VREX-TOOLS_DESCRIPTION "vrex rules engine - command-line tools
vrex-dict lists the dictionaries of the installed rules database,
vrex-check judges a call against it and vrex-rulec compiles rules sources
into databases.")

if(VREX_HAVE_PHP)
  set(CPACK_DEBIAN_PHP-VREX_PACKAGE_NAME php-vrex)
  set(CPACK_DEBIAN_PHP-VREX_PACKAGE_SECTION php)
  # libvrex.so.1 is not installed while packaging, so dpkg-shlibdeps could
  # not resolve it; the extension needs nothing else but libc.
  set(CPACK_DEBIAN_PHP-VREX_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PHP-VREX_PACKAGE_DEPENDS
      "libvrex1 (= ${VREX_DEB_VERSION}), libc6, php-common, phpapi-${VREX_PHP_API}")
  set(CPACK_COMPONENT_PHP-VREX_DESCRIPTION "vrex request protection for PHP ${VREX_PHP_MAJMIN}
A PHP extension that hooks the functions named by the vrex rules
database, include/require and eval, and blocks or logs the calls that
match a rule.")
  set(VREX_PHP_PKG_DIR ${CMAKE_BINARY_DIR}/packaging/php-vrex)
  foreach(script postinst prerm postrm)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/php-vrex.${script}
                   ${VREX_PHP_PKG_DIR}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  file(WRITE ${VREX_PHP_PKG_DIR}/conffiles
       "/etc/php/${VREX_PHP_MAJMIN}/mods-available/vrex.ini\n/etc/vrex/rules.d/README\n")
  set(CPACK_DEBIAN_PHP-VREX_PACKAGE_RECOMMENDS "vrex-tools (= ${VREX_DEB_VERSION})")
  set(CPACK_DEBIAN_PHP-VREX_PACKAGE_CONTROL_EXTRA
      ${VREX_PHP_PKG_DIR}/postinst ${VREX_PHP_PKG_DIR}/prerm ${VREX_PHP_PKG_DIR}/postrm
      ${VREX_PHP_PKG_DIR}/conffiles)
endif()

include(CPack)

# ------------------------------------------------------------- tests
# A staged install must serve find_package(vrex) and pkg-config. A consumer
# of a sanitizer build would need the sanitizer runtimes, so those builds
# skip it.
if(VREX_BUILD_TESTS AND NOT VREX_SANITIZE AND NOT VREX_TSAN)
  add_test(NAME packaging_staged_install
           COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/tests/staged-install.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging_staged_install PROPERTIES TIMEOUT 300)
endif()
