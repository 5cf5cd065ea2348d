// The absolute path PHP opens for a file name, worked out from the text
// alone: the spelling of a path ("//tmp/x", "/./tmp/x", "/tmp/../tmp/x",
// "file:///tmp/x", "/proc/self/root/tmp/x", a name relative to the working
// directory) does not change the file it names.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vrex {

// Writes into out the path PHP's plain-file wrapper opens for name: the
// wrappers that read a local file (compress.zlib://, compress.bzip2://,
// php://filter/.../resource=, the archive of zip://) give the name inside
// them; a "file://" URL (also "file://localhost/...", any case) gives its path; a
// relative name is joined to cwd; "." and empty components go, ".." removes
// the component before it (PHP expands paths that way before it opens
// them; the root's parent is the root); the links "/proc/self/root",
// "/proc/thread-self/root" and "/proc/PID/root" lead to the root and
// "/proc/self/cwd" to cwd wherever they occur (a ".." after them acts on
// where they lead). Other symbolic links are not followed: the file system
// is not consulted.
// Returns the length written (out is NUL-terminated), or 0 when name is no
// local path (another wrapper's URL, a NUL byte, empty), when a relative
// name has no usable cwd, or when the result does not fit.
std::size_t opened_path(std::string_view name, std::string_view cwd, std::span<char> out);

// Whether opened_path(name, cwd, out) gives name itself, whatever cwd, for
// an out of room bytes, told from a quick look: an absolute name without
// "//", "/." (no "." or ".." component, also no hidden one: those take the
// full walk), a trailing '/' or NUL, outside /proc. false says nothing.
bool opens_as_written(std::string_view name, std::size_t room);

}  // namespace vrex
