# Sourced by the end-to-end tests: makes $work, a fresh folder that is
# removed on exit, and $fixtarnel, a copy of the program in it. As root,
# part of a run is as user nobody ("${as_nobody[@]}" COMMAND), who must be
# able to enter the work folder and run the copy: some machines come with
# a /tmp that others cannot enter, and a checkout that others cannot read.
#
#   . work_folder.sh NAME FIXTARNEL
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
base=${TMPDIR:-/tmp}
if [ "$(id -u)" -eq 0 ] && ! "${as_nobody[@]}" test -x "$base"; then
    base=/var/tmp
fi
work=$(mktemp -d "$base/fixtarnel-$1.XXXXXX") || exit 1
trap 'chmod -R u+rwX "$work"; rm -rf "$work"' EXIT
chmod 755 "$work"
fixtarnel=$work/fixtarnel
cp "$2" "$fixtarnel" && chmod 755 "$fixtarnel" || exit 1
