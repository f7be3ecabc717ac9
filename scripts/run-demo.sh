#!/usr/bin/env bash
# Builds the system and runs it on loopback: three simulated HSM nodes (the
# hsmsim program; node 0 announces the other two; each has a demo crypto
# user) and kst_client_daemon configured with node 0 only and
# create_object_minimum_nodes 3. Shows each server reaching the ready state
# in the daemon's log and the cluster.info the daemon wrote; then a small
# application, built with cc and pkg-config against the SDK installed into
# the temporary directory, logs the demo user in (every server reaches
# state 8), prints each node's status of the login, allocates and frees a
# context, generates a token AES-256 key (its handle, each node's status of
# the generation and its check value read back through the daemon), runs a
# Secure Machine handshake, a send/receive to every node and the clean-up
# (each node's SmNodeReply), and logs out. The script then reads each node's
# copy of the key from the simulator's control interface and prints its
# check value (computed with openssl: all three agree). Last the minimum-node
# scenario: every node refuses key imports (an hsmsim answer fault), so the
# creating node alone holds the next token key; the daemon removes that copy
# and answers 0x3000008a, and its critical report (the file's path and
# content) is shown. Before that scenario the installed pacerate runs a
# 3-second AES-CBC throughput test with two blocking workers, then the
# menu keys F, G, H, 1, 2, 3 and 5 (two seconds each; each run's rates are
# printed), then with -mofn an RSA PSS signing run whose generated key two
# approvers allow: the quorum flow's files use the program's fixed names in
# "/tmp" (the approver key made with openssl, mode 0600, and the template
# written first; the token and its signature, which openssl then checks,
# written by pacerate; all four removed afterwards). Then the key
# management shell, installed beside the SDK, prints its version and runs a
# short script as the demo user on a pseudo-terminal (scripts/zym3util_pty.py
# types the password when asked): login with every node's status, the HSM
# information, the user list and logout; then a P-256 pair made and wrapped
# under a host RSA key in one request, a signature of a file with it (sign
# -m 17) that openssl checks with the exported public key, and a quorum
# token got, listed and deleted. Last the management utility,
# installed beside them and configured with node 0's utility port, runs its
# shell from a here-document (info server, getClusterInfo, server 1, exit;
# then as the demo crypto officer on every node: loginHSM, getHSMInfo,
# listUsers, createUser and deleteUser of a crypto user, findAllKeys,
# logoutHSM; quit) and the script prints its three connection lines and the
# whole transcript. Then everything stops.
# Nothing is written outside a temporary directory but the quorum flow's
# four files in "/tmp".
# Usage: scripts/run-demo.sh   (AW_DEMO_JOBS: build jobs, default all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup-debian.sh
build=build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAW_BUILD_BENCH=OFF >/dev/null
sdk_libs=$(for b in client daemon direct; do echo "zym2_${b}_shared zym2_${b}_static"; done)
# shellcheck disable=SC2086
cmake --build "$build" -j "${AW_DEMO_JOBS:-$(nproc)}" --target kst_client_daemon hsmsim_program write_test_pki \
    pacerate Zym3Util amberw_mgmt_util $sdk_libs

work=$(mktemp -d "${TMPDIR:-/tmp}/aw-demo-XXXXXX")
sim_pid="" daemon_pid="" mofn_files=""
cleanup() {
    # shellcheck disable=SC2086
    [ -n "$mofn_files" ] && rm -f $mofn_files
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
    for _ in $(seq $(($2 * 10))); do
        eval "$1" && return 0
        sleep 0.1
    done
    echo "timed out waiting for: $1" >&2
    return 1
}

echo "== test PKI in $work/pki"
mkdir -p "$work/pki" "$work/root" "$work/logs"
"$build/tests/support/testpki/write_test_pki" "$work/pki" >/dev/null
pki=$work/pki

cat >"$work/hsmsim.json" <<EOF
{
    "control_port": 0,
    "defaults": {
        "tls": {"cert": "$pki/server.crt", "key": "$pki/server.key", "client_ca": "$pki/ca.crt"},
        "e2e": {"cert": "$pki/e2e_server.crt", "key": "$pki/e2e_server.key",
                "owner_ca": "$pki/e2e_owner_ca.crt"},
        "partitions": [{"name": "PARTITION_1",
                        "users": [{"name": "demo", "type": "CU", "password": "demo-pass1"},
                                  {"name": "demo_co", "type": "CO", "password": "demo-co-pass1"},
                                  {"name": "demo_cu3", "type": "CU", "password": "demo-cu3-pass1"},
                                  {"name": "demo_cu4", "type": "CU", "password": "demo-cu4-pass1"}]}]
    },
    "nodes": [
        {"node_id": 0, "faults": [{"step": "partition_info", "scope": "management",
                                   "unsolicited_before": "U", "times": 1}]},
        {"node_id": 1, "zone_id": 1},
        {"node_id": 2, "zone_id": 1}
    ]
}
EOF
echo "== simulated nodes"
"$build/hsmsim/hsmsim" "$work/hsmsim.json" >"$work/hsmsim.out" 2>&1 &
sim_pid=$!
wait_for 'grep -q "^ready" "$work/hsmsim.out"' 20
grep listening "$work/hsmsim.out"
port0=$(sed -n 's/^node 0 listening on .*:\([0-9]*\)$/\1/p' "$work/hsmsim.out")
ctl_port=$(sed -n 's/^control listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/hsmsim.out")

# One command to hsmsim's control interface (a JSON line); prints its answer,
# fails when the simulator refused the command.
ctl() {
    python3 - "$ctl_port" "$1" <<'PY'
import json, socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as s:
    s.sendall(sys.argv[2].encode() + b"\n")
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
print(answer.decode().strip())
if not json.loads(answer).get("ok"):
    sys.exit("hsmsim refused: " + sys.argv[2])
PY
}

daemon_id=$(($$ % 1000 + 1))
cat >"$work/daemon.conf" <<EOF
{
    "ssl": {"certificate": "$pki/client.crt", "pkey": "$pki/client.key",
            "CApath": "$pki/capath", "server_ssl": "yes", "server_ch_ssl_ciphers": "default"},
    "client": {"socket_type": "UNIXSOCKET", "CriticalAlertScript": "", "tcp_port": 1111,
               "workers": 4, "reconnect_attempts": -1, "reconnect_interval": 2, "zoneid": 0,
               "daemon_id": $daemon_id, "log_level": "INFO", "create_object_minimum_nodes": 3,
               "e2e_owner_crt_path": "$pki/e2e_owner_ca.crt", "logfiles_location": "$work/logs"},
    "loadbalance": {"enable": "yes", "prefer_same_zone": "no", "success_rate_weight": 50,
                    "relative_idleness_weight": 50},
    "dualfactor": {"enable": "no", "port": 2226, "certificate": "", "pkey": "",
                   "dualfactor_ssl": "no", "dualfactor_ch_ssl_ciphers": "default"},
    "server": {"hostname": "127.0.0.1", "port": $port0}
}
EOF
echo "== kst_client_daemon, configured with node 0 (127.0.0.1:$port0)"
AW_ROOT=$work/root AW_DAEMON_FOREGROUND=1 "$build/daemon/kst_client_daemon" "$work/daemon.conf" \
    >"$work/daemon.out" 2>&1 &
daemon_pid=$!
log() { cat "$work"/logs/amberWard.*.log 2>/dev/null; }
wait_for '[ "$(log | grep -c "Handshake with server: [0-2] completed")" -ge 3 ]' 60
log | grep -E "New preferred server|CLUSTER_INFO message received|Handshake with server: [0-9]+ completed"
echo "== cluster.info written by the daemon"
cat "$work/root/hsm/daemon/$daemon_id/cluster.info"
echo

echo "== the SDK installed into $work/install, the demo application built with cc"
cmake --install "$build" --prefix "$work/install" >/dev/null
pc_dir=$(dirname "$(find "$work/install" -name zym2-client.pc | head -n 1)")
# shellcheck disable=SC2046
cc -o "$work/demo_client" scripts/demo_client.c \
    $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs zym2-client) \
    -Wl,-rpath,"$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir zym2-client)"
run_client() {
    amberward_daemon_socket_type=UNIXSOCKET amberward_daemon_id=$daemon_id \
        "$work/demo_client" demo demo-pass1 "$1"
}
echo "== the demo application: login, a token key, the Secure Machine"
run_client all | tee "$work/client.out"
log | grep -E "Login successful in server|Setting Server|Logged in app count|marked for disconnect" || true
handle=$(sed -n 's/^  key handle \([0-9]*\)$/\1/p' "$work/client.out")

echo "== each node's copy of key $handle (the simulator's store; check value computed with openssl)"
for node in 0 1 2; do
    ctl "{\"cmd\": \"objects\", \"node\": $node}" >"$work/objects.json"
    value=$(python3 - "$work/objects.json" "$handle" <<'PY'
import json, sys
objects = json.load(open(sys.argv[1]))["objects"]
handle = int(sys.argv[2])
print(next((o["value"] for o in objects
            if o["handle"] == handle and o["token"] and not o["tombstoned"]), ""))
PY
)
    if [ -z "$value" ]; then
        echo "  node $node: no copy of key $handle"
        continue
    fi
    # The check value of an AES key: the first three bytes of a zero block
    # encrypted under it.
    kcv=$(head -c 16 /dev/zero | openssl enc -aes-256-ecb -nopad -K "$value" | od -An -tx1 -N3 | tr -d ' \n')
    echo "  node $node: token key $handle, check value $kcv"
done

echo "== pacerate (installed bin/pacerate): 2 blocking workers, AES-CBC of 128 bytes for 3 s"
# The answers: no latency test, blocking, 2 threads, 3 seconds, D (basic
# AES), session key, 128-bit key, CBC, 128-byte packets, then X.
printf 'N\nB\n2\n3\nD\nn\n128\n1\n128\nX\n' |
    amberward_daemon_socket_type=UNIXSOCKET amberward_daemon_id=$daemon_id \
        "$work/install/bin/pacerate" -s demo -p demo-pass1 | tee "$work/pacerate.out"
rates=$(grep -c '^OPERATIONS/second' "$work/pacerate.out" || true)
echo "pacerate printed $rates rate lines (exit 0)"

# Runs the installed pacerate as the demo user with the answers $1 and
# further options; its output in $work/pacerate.out.
pacerate_run() {
    local answers=$1
    shift
    printf '%b' "$answers" |
        amberward_daemon_socket_type=UNIXSOCKET amberward_daemon_id=$daemon_id \
            "$work/install/bin/pacerate" "$@" -s demo -p demo-pass1 >"$work/pacerate.out"
}
# Each run of $work/pacerate.out with its rate lines, named by $@ in order;
# fails when the runs differ from the names or a run counted nothing.
pacerate_rates() {
    python3 - "$work/pacerate.out" "$@" <<'PY'
import re, sys
out, names = open(sys.argv[1]).read(), sys.argv[2:]
runs = out.split("\nRunning ")[1:]
if len(runs) != len(names):
    sys.exit("pacerate ran %d tests, %d expected:\n%s" % (len(runs), len(names), out))
for name, run in zip(names, runs):
    rates = [int(r) for r in re.findall(r"OPERATIONS/second\t\t (\d+)/1", run)]
    print("  %-32s %s" % (name + ":", " ".join("%d/s" % r for r in rates)))
    if sum(rates) == 0:
        sys.exit("no operation of " + name + " completed:\n" + run)
PY
}
echo "== pacerate: F, G, H, 1, 2, 3 and 5 with 2 blocking workers for 2 s each"
# The answers: no latency test, blocking, 2 threads, 2 seconds; F with a
# token server key of 2048 bits; G with AES, session keys, a 128-bit key,
# 64-byte records; H; 1 and 2 with AES session keys of 128 bits (a
# deleted token key stays on every simulated node as a tombstone, holding
# its object number: thousands of them would fill the nodes the later
# sections use); 3; 5 for service 4 (MISC_CO); X.
pacerate_run 'N\nB\n2\n2\nF\ny\n2048\nG\n0\nn\n128\n64\nH\n1\n1\nn\n128\n2\n1\nn\n128\n3\n5\n4\nX\n'
pacerate_rates "F RsaServerFull" "G Record Enc (AES-128)" "H FIPS Random" \
    "1 Key Generation (AES-128)" "2 Key Import (AES-128)" "3 Get Partition Info" "5 Get M Value"

echo "== pacerate -mofn: RSA PSS signing with a key two approvers allowed"
# The quorum flow's fixed names in /tmp: the operator's approver key (mode
# 0600) and approval template (demo and demo_co approve); the flow writes
# the key-use token and its signature beside them. Removed again at the end.
mofn_files="/tmp/mofn-pkey.key /tmp/t_service5.t /tmp/t_service5 /tmp/t1.sign"
# shellcheck disable=SC2086
rm -f $mofn_files
(umask 077 && openssl genrsa -out /tmp/mofn-pkey.key 2048 2>/dev/null)
cat >/tmp/t_service5.t <<EOF
Token File Path = ;
Multi Token File Path = /tmp/t_service5;
Number of Approvals = 2;
Approver Type = 1;
Approver Name = demo;
Approval File = /tmp/t1.sign;
Approver Type = 2;
Approver Name = demo_co;
Approval File = /tmp/t1.sign;
EOF
# The answers: no latency test, blocking, 2 threads, 2 seconds; L (RSA PSS
# sign) with a session key pair of 2048 bits made on the HSM; X.
pacerate_run 'N\nB\n2\n2\nL\nn\n2048\nn\nX\n' -mofn
grep -E "Zym2GetToken returned|Zym2ApproveToken returned|Num of tokens|Zym2ListTokens returned" \
    "$work/pacerate.out"
pacerate_rates "L RSA PSS Sign (approved key)"
echo "== openssl dgst -sha256 -verify: the token's signature with the approver's public key"
openssl pkey -in /tmp/mofn-pkey.key -pubout -out "$work/mofn-pub.pem"
openssl dgst -sha256 -verify "$work/mofn-pub.pem" -signature /tmp/t1.sign /tmp/t_service5
# shellcheck disable=SC2086
rm -f $mofn_files
mofn_files=""

echo "== minimum-node scenario: create_object_minimum_nodes 3, every node refuses key imports"
for node in 0 1 2; do
    ctl "{\"cmd\": \"fault\", \"node\": $node, \"fault\": {\"command\": {\"class\": \"V\", \"opcode\": 241}, \"hsm_status\": 18}}" >/dev/null
done
run_client minimum
log | grep -E "critical|Critical|minimum" || true
wait_for 'ls "$work"/logs/critical_err_info_* >/dev/null 2>&1' 10 || true
for f in "$work"/logs/critical_err_info_*; do
    [ -e "$f" ] || { echo "no critical report written"; break; }
    echo "critical report: $f"
    cat "$f"
    echo
done
for node in 0 1 2; do ctl "{\"cmd\": \"clear_faults\", \"node\": $node}" >/dev/null; done

echo "== the key management shell, installed with the SDK"
amberward_daemon_socket_type=UNIXSOCKET amberward_daemon_id=$daemon_id \
    "$work/install/bin/Zym3Util" -version
printf 'loginHSM -u CU -s demo\ngetHSMInfo\nlistUsers\nlogoutHSM\nexit\n' >"$work/demo.script"
echo "== Zym3Util scriptfile: login (each node's status), HSM information, the users, logout"
# On a pseudo-terminal: the shell reads the password there, hidden.
(cd "$work" && amberward_daemon_socket_type=UNIXSOCKET amberward_daemon_id=$daemon_id \
    ZYM3_PASSWORD=demo-pass1 python3 "$OLDPWD/scripts/zym3util_pty.py" \
    "$work/install/bin/Zym3Util" scriptfile "$work/demo.script")

# Keys: an AES key the shell waits for on all three nodes, a P-256 pair;
# then the AES key checked on every node and the public key exported.
zym3util_script() {
    (cd "$work" && amberward_daemon_socket_type=UNIXSOCKET amberward_daemon_id=$daemon_id \
        ZYM3_PASSWORD=demo-pass1 python3 "$OLDPWD/scripts/zym3util_pty.py" \
        "$work/install/bin/Zym3Util" scriptfile "$1")
}
printf 'loginHSM -u CU -s demo\ngenSymKey -t 31 -s 32 -l demo -min_srv 3\ngenECCKeyPair -i 2 -l demoec\nlogoutHSM\nexit\n' \
    >"$work/keys.script"
echo "== Zym3Util scriptfile: an AES key on at least 3 nodes, a P-256 key pair"
zym3util_script "$work/keys.script" | tee "$work/keys.out"
aes=$(sed -n 's/.*Symmetric Key Created.  Key Handle: \([0-9]*\).*/\1/p' "$work/keys.out" | head -1)
pub=$(sed -n 's/.*public key handle: \([0-9]*\) .*/\1/p' "$work/keys.out" | head -1)
printf 'loginHSM -u CU -s demo\nfindSingleKey -k %s\nexportPubKey -k %s -out demoec.pem\nlogoutHSM\nexit\n' \
    "$aes" "$pub" >"$work/find.script"
echo "== Zym3Util scriptfile: the AES key on each node, the P-256 public key exported"
zym3util_script "$work/find.script"
echo "== openssl reads the exported key"
openssl pkey -pubin -noout -text -in "$work/demoec.pem"

# One script run of the shell as the demo user; its screen on standard
# output and in $work/shell.out.
run_shell_script() {
    printf 'loginHSM -u CU -s demo\n%s\nexit\n' "$1" >"$work/demo.script"
    (cd "$work" && amberward_daemon_socket_type=UNIXSOCKET amberward_daemon_id=$daemon_id \
        ZYM3_PASSWORD=demo-pass1 python3 "$OLDPWD/scripts/zym3util_pty.py" \
        "$work/install/bin/Zym3Util" scriptfile "$work/demo.script") | tee "$work/shell.out"
}
echo "== an AES key in (imSymKey), wrapped under the KEK, handle 4 (wrapKey), unwrapped into a new key (unWrapKey)"
head -c 32 /dev/urandom >"$work/demo_aes.key"
run_shell_script "imSymKey -t 31 -f $work/demo_aes.key -w 4 -l demo-aes -id 01"
aes=$(sed -n 's/.*Symmetric Key Imported.  Key Handle: \([0-9]*\).*/\1/p' "$work/shell.out" | head -1)
run_shell_script "wrapKey -k $aes -w 4 -out $work/demo_aes.wrapped
unWrapKey -f $work/demo_aes.wrapped -w 4"
copy=$(sed -n 's/.*Key Unwrapped.  Key Handle: \([0-9]*\).*/\1/p' "$work/shell.out" | head -1)
echo "== both keys' check values (getAttribute, attribute 371)"
run_shell_script "getAttribute -o $aes -a 371 -out $work/kcv_original
getAttribute -o $copy -a 371 -out $work/kcv_unwrapped" >/dev/null
cat "$work/kcv_original" "$work/kcv_unwrapped"
if cmp -s <(tail -n +2 "$work/kcv_original") <(tail -n +2 "$work/kcv_unwrapped"); then
    echo "the unwrapped key has the original's KCV"
else
    echo "the KCVs differ" >&2
    exit 1
fi

echo "== Zym3Util: a P-256 pair made and wrapped in one request, a signature openssl checks, a token"
openssl genrsa -out "$work/wrap.key" 2048 2>/dev/null
openssl rsa -in "$work/wrap.key" -pubout -outform DER -out "$work/wrap.der" 2>/dev/null
printf 'a message for the demo key\n' >"$work/message.txt"
printf 'loginHSM -u CU -s demo\natomicGenAndWrapASymKey -t 3 -i 2 -l demo-ec -in %s -out %s\nlogoutHSM\nexit\n' \
    "$work/wrap.der" "$work/ec.wrapped" >"$work/pair.script"
pair_out=$(zym3util_script "$work/pair.script")
echo "$pair_out"
read -r ec_pub ec_priv < <(echo "$pair_out" |
    sed -n 's/.*public key handle: \([0-9]*\)    private key handle: \([0-9]*\).*/\1 \2/p' | head -n 1)
printf 'loginHSM -u CU -s demo\nexportPubKey -k %s -out %s\nsign -f %s -k %s -m 17 -out %s\n' \
    "$ec_pub" "$work/ec.pem" "$work/message.txt" "$ec_priv" "$work/message.sig" >"$work/sign.script"
printf 'getToken -n 5 -k %s -u demo -f %s\nlistTokens\ndelToken -tf %s\nlistTokens\nlogoutHSM\nexit\n' \
    "$ec_priv" "$work/token.bin" "$work/token.bin" >>"$work/sign.script"
zym3util_script "$work/sign.script"
echo "== openssl dgst -sha256 -verify with the exported public key"
openssl dgst -sha256 -verify "$work/ec.pem" -signature "$work/message.sig" "$work/message.txt"

echo "== the management utility (installed bin/amberw_mgmt_util), configured with node 0's utility port"
util0=$(sed -n 's/^node 0 utility listening on .*:\([0-9]*\)$/\1/p' "$work/hsmsim.out")
cat >"$work/mgmt_util.json" <<EOF
{"servers": [{"enable": "yes", "hostname": "127.0.0.1", "port": $util0,
              "certificate": "$pki/client.crt", "pkey": "$pki/client.key",
              "CAfile": "$pki/ca.crt", "CApath": "$pki/capath",
              "owner_cert_path": "$pki/e2e_owner_ca.crt", "nonce_size": 16}]}
EOF
# From a here-document: the shell prints each prompt, then the command's
# lines (the input itself is not echoed).
# The demo crypto officer then works on every node: the HSM information,
# the user list, a crypto user created (its CAUTION answered "y") and
# deleted, the officer's keys, and logout.
AW_ROOT=$work/root "$work/install/bin/amberw_mgmt_util" "$work/mgmt_util.json" \
    >"$work/mgmt_util.out" <<'EOF'
info server
getClusterInfo
server 1
exit
loginHSM CO demo_co demo-co-pass1
getHSMInfo
listUsers
createUser CU demo_cu2 demo-cu2-pass1
y
deleteUser CU demo_cu2
findAllKeys 0 0
logoutHSM
quit
EOF
grep -E "^Connected to 'server [0-9]+'" "$work/mgmt_util.out"
sed -n '/orvmgmt>/,$p' "$work/mgmt_util.out"

echo "== stopping"
kill -TERM "$daemon_pid"
wait "$daemon_pid" && echo "kst_client_daemon stopped (exit 0)"
daemon_pid=""
kill -TERM "$sim_pid"
wait "$sim_pid" && echo "hsmsim stopped (exit 0)"
sim_pid=""
echo "demo finished"
