#!/usr/bin/env bash
# Fails when a source includes a header of a layer above its own. The repository root is an
# include directory of every target, so the build alone would let an upward include of a
# header-only piece through; this check holds the order instead.
# Usage: checkIncludes.sh [root]   (default: this repository). Prints each upward include as
# "file:line: ..." and exits 1 when there is one.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)

# The layer order, lowest first: a folder may include itself and the folders before it, never
# one after it. A folder owns everything beneath it (p2p/security holds noise and tls,
# p2p/protocol each protocol, p2p/transport each transport). Within p2p the order is that of the
# libraries' link dependencies: each library links only libraries listed before it.
layers=(
  p2p/base          # results, errors, byte streams, tasks: no other layer
  p2p/crypto        # OpenSSL wrappers
  p2p/identity      # keys, peer IDs, multihash, CID
  p2p/multiaddr     # multiaddresses, peer infos
  p2p/record        # signed envelopes, peer records
  p2p/multistream   # protocol negotiation
  p2p/security      # secure channels: noise, tls
  p2p/muxer         # stream multiplexers: yamux
  p2p/upgrade       # raw connection to secured, multiplexed connection
  p2p/peerstore     # what is known of peers
  p2p/transport     # the transport interface and its implementations
  p2p/network       # connections, dialling, listening, limits
  p2p/protocol      # protocols beside the host: identify, ping
  p2p/host          # the host the application uses
  core/log          # activity log entries
  core/protocol     # the DNN protocol
  core/node         # the node operations front ends call
  app               # the Qt application
)
# Above every layer, free to include anything: the entry point files at the root, and these.
top=(tools tests fuzz bench)
readonly topRank=${#layers[@]}

# rank <path>: sets r to the index of the layer that owns path, topRank for the top folders and
# the root's own files; fails (status 1) for a path of no project folder. No subshell: it runs
# once per include line.
rank() {
  local path=$1 i first
  for i in "${!layers[@]}"; do
    if [[ $path == "${layers[i]}" || $path == "${layers[i]}"/* ]]; then r=$i; return 0; fi
  done
  first=${path%%/*}
  for i in "${top[@]}"; do
    if [[ $first == "$i" ]]; then r=$topRank; return 0; fi
  done
  if [[ $path != */* && -e $root/$path ]]; then r=$topRank; return 0; fi
  return 1
}

cd "$root"
dirs=()
for layer in "${layers[@]}"; do
  [ -d "$layer" ] && dirs+=("$layer")
done
((${#dirs[@]})) || { echo "checkIncludes: no layer folder under $root" >&2; exit 1; }

failed=0
while IFS=: read -r file line text; do
  [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"\<]([^\"\>]+)[\"\>] ]] || continue
  included=${BASH_REMATCH[1]}
  # A path relative to the including file's folder, when there is such a file.
  dir=${file%/*}
  if [[ $included != /* && -e $dir/$included ]]; then
    included=$(realpath -m --relative-to=. "$dir/$included")
  fi
  rank "$included" || continue  # a system or library header
  to=$r
  rank "$file"
  from=$r
  if ((to > from)); then
    owner=${included%%/*}
    ((to < topRank)) && owner=${layers[to]}
    echo "$file:$line: includes $included ($owner), above its own layer ${layers[from]}"
    failed=1
  fi
done < <(grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.cc' --include='*.in' \
           '^[[:space:]]*#[[:space:]]*include' "${dirs[@]}" | sort -t: -k1,1 -k2,2n)

if ((failed)); then
  echo "checkIncludes: upward includes found; the layer order is in tools/checkIncludes.sh" >&2
  exit 1
fi
echo "checkIncludes: every include of ${layers[*]} keeps the layer order"
