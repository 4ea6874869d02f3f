#!/usr/bin/env bash
# One step of the guest's handshake with this machine, run by QEMU for each
# connection the guest opens to 10.0.2.101:5000 (the connection is stdin and
# stdout). The guest sends a step name on the first line, then what this
# machine should see (its snapshot-set files) until it closes its side; this
# saves that as RUN/at.STEP and answers "go" once RUN/go.STEP appears, so the
# test checks from outside while the guest waits. Bounded: 240 s.
#
#   lio-gate.sh RUN
set -u
run=$1
IFS= read -r step || exit 0
case $step in *[!a-z0-9-]* | '') exit 0 ;; esac
cat >"$run/at.$step.tmp"
mv "$run/at.$step.tmp" "$run/at.$step"
for ((i = 0; i < 2400; i++)); do
  if [ -e "$run/go.$step" ]; then
    echo go
    exit 0
  fi
  sleep 0.1
done
echo timeout
