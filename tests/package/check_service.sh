# The station as a service in the .deb (sourced by check_packages.sh, with its pass, fail, same,
# $deb, $unpacked, $flash, $scratch and $root): the unit checked by systemd's own tools offline,
# enabled and its user made in scratch roots, the maintainer scripts, the example file.
unit=vxt7-flash-station@.service
unit_file=$unpacked/usr/lib/systemd/system/$unit

mkdir -p "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
for file in usr/lib/systemd/system/$unit usr/lib/sysusers.d/vxt7-flash.conf usr/share/doc/vxt7-flash/examples/station.toml; do
  grep -q "  $file\$" "$scratch/control/md5sums" && pass "service: md5sums cover $file" || fail "service: md5sums cover $file"
done
same "service: /etc/vxt7-flash, 0755 root/root" "drwxr-xr-x root/root ./etc/vxt7-flash/" \
     "$(dpkg-deb -c "$deb" | awk '$6 == "./etc/vxt7-flash/" {print $1, $2, $6}')"

for line in 'ExecStart=/usr/bin/vxt7-flash --watch --config /etc/vxt7-flash/%i.toml' 'Type=notify' 'Restart=always' \
            'RestartSec=5s' 'RestartPreventExitStatus=2' 'SuccessExitStatus=8' 'User=vxt7-flash' \
            'StateDirectory=vxt7-flash' 'StateDirectoryMode=0700' 'Environment=XDG_STATE_HOME=%S' \
            'LogsDirectory=vxt7-flash' 'ReadWritePaths=/run/lock' 'ExecStartPre=+-/sbin/modprobe -abq cdc_acm usbserial' \
            'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' 'NoNewPrivileges=yes' 'CapabilityBoundingSet=' \
            'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK' 'SystemCallFilter=@system-service' \
            'UMask=0027' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit_file" && pass "service: $line" || fail "service: $line"
done
grep -q '^WatchdogSec=[1-9]' "$unit_file" && pass "service: WatchdogSec=" || fail "service: WatchdogSec="
! grep -q '^ExecReload=' "$unit_file" && pass "service: no ExecReload" || fail "service: no ExecReload"

verified=$(systemd-analyze verify --root="$unpacked" --man=no --recursive-errors=no vxt7-flash-station@line3.service 2>&1)
same "service: systemd-analyze verify" "0 " "$? $verified"
# The README's score, as systemd-analyze --threshold takes it (tenths).
score=$(sed -n 's/.*systemd-analyze security` rates the unit \*\*\([0-9]\)\.\([0-9]\).*/\1\2/p' "$root/README.md" | head -n 1)
if [ -n "$score" ]; then
  systemd-analyze security --offline=yes --root="$unpacked" --threshold="$score" vxt7-flash-station@line3.service >/dev/null 2>&1 \
    && pass "service: systemd-analyze security, at most the README's ${score:0:1}.${score:1}" \
    || fail "service: systemd-analyze security, at most the README's ${score:0:1}.${score:1}" \
            "$(systemd-analyze security --offline=yes --root="$unpacked" vxt7-flash-station@line3.service 2>&1 | tail -n 1)"
else
  fail "service: the README states systemd-analyze security's score"
fi

enabled=$scratch/enable-root
mkdir -p "$enabled/usr/lib/systemd/system" "$enabled/etc"
cp "$unit_file" "$enabled/usr/lib/systemd/system/"
systemctl --root="$enabled" enable vxt7-flash-station@line3 >/dev/null 2>&1
same "service: systemctl --root enable makes the wants link" "/usr/lib/systemd/system/$unit" \
     "$(readlink "$enabled/etc/systemd/system/multi-user.target.wants/vxt7-flash-station@line3.service")"

users=$scratch/sysusers-root
mkdir -p "$users/etc"
echo 'dialout:x:20:' > "$users/etc/group"
systemd-sysusers --root="$users" "$unpacked/usr/lib/sysusers.d/vxt7-flash.conf" >/dev/null 2>&1
same "service: systemd-sysusers makes the user, home /var/lib/vxt7-flash" "/var/lib/vxt7-flash /usr/sbin/nologin" \
     "$(awk -F: '$1 == "vxt7-flash" {print $6, $7}' "$users/etc/passwd" 2>/dev/null)"
same "service: the user is in dialout" "vxt7-flash" "$(awk -F: '$1 == "dialout" {print $4}' "$users/etc/group")"

# The maintainer scripts: sysusers on configure, never a restart; a stop only on removal.
stubs=$scratch/stubs
mkdir -p "$stubs"
for command in systemd-sysusers systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$command" "$stubs" > "$stubs/$command"
  chmod +x "$stubs/$command"
done
for script in postinst prerm postrm; do
  sh -n "$scratch/control/$script" && pass "service: $script is sh" || fail "service: $script is sh"
done
PATH=$stubs:$PATH sh "$scratch/control/postinst" configure 1.0.0 && PATH=$stubs:$PATH sh "$scratch/control/prerm" upgrade 1.1.0
same "service: an upgrade makes the user and restarts nothing" "systemd-sysusers vxt7-flash.conf" "$(cat "$stubs/calls")"
! grep -v '^[[:space:]]*#' "$scratch/control/postinst" | grep -q 'restart' && pass "service: postinst restarts no station" || fail "service: postinst restarts no station"
grep -q "deb-systemd-invoke stop 'vxt7-flash-station@\*.service'" "$scratch/control/prerm" \
  && pass "service: prerm stops the stations on removal" || fail "service: prerm stops the stations on removal"

example=$unpacked/usr/share/doc/vxt7-flash/examples/station.toml
printed=$("$flash" --config "$example" --print-config 2>&1)
[ $? = 0 ] && [[ $printed == *"expect-sha256 = "* && $printed == *"serve = '0.0.0.0:8080'"* && $printed == *"db = "* ]] \
  && pass "service: the example file is read by --config" || fail "service: the example file is read by --config" "$printed"
