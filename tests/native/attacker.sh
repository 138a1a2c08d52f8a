# Sourced after work_folder.sh by the tests that try fixtarnel as a local
# attacker would, as root: "${attacker[@]}" COMMAND runs as an ordinary
# user who needs no entry in /etc/passwd; $share is a folder that user may
# write but does not own, not sticky, so no kernel protection applies;
# $work/private is root's alone. Without root the test is skipped.
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: an attacker of another user takes root"
    exit 0
fi
attacker=(setpriv --reuid=4242 --regid=4242 --clear-groups)
share=$work/share
mkdir -m 0777 "$share"
mkdir -m 0700 "$work/private"
