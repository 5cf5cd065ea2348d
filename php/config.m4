dnl The vrex PHP extension: hooks PHP calls and asks the vrex engine
dnl (libvrex.so) for a verdict.
dnl
dnl   --with-vrex[=DIR]        DIR is an installed prefix (DIR/include/vrex.h,
dnl                            DIR/lib/libvrex.so) or a source tree
dnl                            (DIR/engine/vrex.h, DIR/build/lib/libvrex.so).
dnl                            Without DIR, pkg-config's vrex.pc is used.
dnl   --with-vrex-libdir=DIR   directory that holds libvrex.so, when it is
dnl                            not where --with-vrex says (another build dir).

PHP_ARG_WITH([vrex],
  [for vrex support],
  [AS_HELP_STRING([[--with-vrex[=DIR]]], [Include vrex support (DIR: engine prefix or source tree)])])

PHP_ARG_WITH([vrex-libdir],
  [for the directory of libvrex.so],
  [AS_HELP_STRING([--with-vrex-libdir=DIR], [Directory holding libvrex.so])],
  [no], [no])

if test "$PHP_VREX" != "no"; then
  VREX_INCDIR=""
  VREX_LIBDIR=""
  if test "$PHP_VREX" != "yes"; then
    if test -r "$PHP_VREX/include/vrex.h"; then
      VREX_INCDIR="$PHP_VREX/include"
      VREX_LIBDIR="$PHP_VREX/$PHP_LIBDIR"
      test -d "$VREX_LIBDIR" || VREX_LIBDIR="$PHP_VREX/lib"
    elif test -r "$PHP_VREX/engine/vrex.h"; then
      VREX_INCDIR="$PHP_VREX/engine"
      VREX_LIBDIR="$PHP_VREX/build/lib"
    else
      AC_MSG_ERROR([vrex.h not found under $PHP_VREX])
    fi
  else
    AC_PATH_PROG(PKG_CONFIG, pkg-config, no)
    if test "$PKG_CONFIG" != "no" && $PKG_CONFIG --exists vrex; then
      VREX_INCDIR=`$PKG_CONFIG --variable=includedir vrex`
      VREX_LIBDIR=`$PKG_CONFIG --variable=libdir vrex`
    else
      for d in /usr/local /usr; do
        if test -r "$d/include/vrex.h"; then
          VREX_INCDIR="$d/include"
          VREX_LIBDIR="$d/$PHP_LIBDIR"
          break
        fi
      done
    fi
    test -n "$VREX_INCDIR" || AC_MSG_ERROR([vrex.h not found: give --with-vrex=DIR or install libvrex-dev])
  fi
  if test "$PHP_VREX_LIBDIR" != "no"; then
    VREX_LIBDIR="$PHP_VREX_LIBDIR"
  fi

  AC_MSG_CHECKING([for vrex.h])
  AC_MSG_RESULT([$VREX_INCDIR])
  PHP_ADD_INCLUDE($VREX_INCDIR)

  PHP_CHECK_LIBRARY(vrex, vrex_make_global_copy,
  [
    dnl No run path: the packaged extension finds libvrex.so.1 in the
    dnl system library directory; a build tree is used with LD_LIBRARY_PATH.
    VREX_SHARED_LIBADD="-L$VREX_LIBDIR -lvrex $VREX_SHARED_LIBADD"
    AC_DEFINE(HAVE_VREX, 1, [Have the vrex engine])
  ],[
    AC_MSG_ERROR([libvrex not found in $VREX_LIBDIR (vrex_make_global_copy missing)])
  ],[
    -L$VREX_LIBDIR
  ])

  PHP_SUBST(VREX_SHARED_LIBADD)
  PHP_NEW_EXTENSION(vrex, vrex.c, $ext_shared,, -Wall -Wextra -Wno-unused-parameter)
fi
