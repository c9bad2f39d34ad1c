# Sourced by the stages that check a built library's exports: the entry
# points the library may export, read from its version script
# (core/exports.map), one a line.
library_exports() {
  sed -n '/global:/,/local:/p' core/exports.map | sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*$/\1/p'
}
# The same as one extended regular expression that matches a whole name.
library_exports_pattern() {
  echo "^($(library_exports | paste -sd '|'))\$"
}
