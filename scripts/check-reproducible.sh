#!/usr/bin/env bash
# Builds the Windows release twice from the same commit and compares the bytes.
#
#   scripts/check-reproducible.sh [--sign] [--keep] [COMMIT]
#
# Two clones of COMMIT (default HEAD; uncommitted changes are not part of it)
# in two temporary folders of different names and depths, built one after
# the other, the second in another time zone, locale and umask. Each builds
# only what ships (`package`: helper.exe, Orvani.exe, the stand-in bundle,
# the sample program, the installer) with -j2; both use this tree's
# dependencies (ORVANI_DEPS_DIR, nghttp2 built by scripts/setup.sh). Then:
#   - the installer, SHA256SUMS, the SBOM, the winget manifests (both are
#     configured with the same example ORVANI_RELEASE_URL), every staged file
#     and every debug file must be the same bytes, and so must the programs
#     and libraries as linked (before stripping);
#   - with --sign, both are configured again with a throwaway self-signed
#     certificate (made here with openssl, PKCS#12 with a password file) and
#     packaged again: every signed file must pass `osslsigncode verify`, the
#     two signed packages must be the same bytes (and the same with their
#     signatures removed), and the installer test (packaging/tests) runs on
#     the first, under the port lock: the signed package's service starts its
#     signed program.
# When files differ it names them and, with diffoscope installed, shows where.
# Exit status 0 when everything compared equal. --keep leaves the folders.
# Measured on 2 cores shared with other builds: 11 minutes (two builds of
# 4 to 7 minutes); --sign adds about 2 (the signed builds only relink the
# sample program and helper.exe; the installer test takes 1.5).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SIGN=0 KEEP=0 COMMIT=HEAD
for arg in "$@"; do
  case $arg in
    --sign) SIGN=1 ;;
    --keep) KEEP=1 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) COMMIT=$arg ;;
  esac
done
COMMIT=$(git rev-parse --verify "$COMMIT^{commit}")
DEPS=$(realpath "${ORVANI_DEPS_DIR:-$ROOT/build/deps}")
[ -f "$DEPS/nghttp2-mingw/lib/libnghttp2.a" ] || { echo "no nghttp2 in $DEPS: run scripts/setup.sh" >&2; exit 1; }

WORK=$(mktemp -d /tmp/orvani-repro.XXXXXX)
cleanup() { if [ "$KEEP" = 0 ]; then rm -rf "$WORK"; else echo "kept $WORK"; fi; }
trap cleanup EXIT
A=$WORK/a/orvani
B=$WORK/second/build-of-the/same-commit
step() { printf '== %s\n' "$*"; }

# The manifests need a release folder; the installer test finds the schemas
# beside this tree, not beside the clones.
RELEASE_URL=https://example.org/orvani/releases/
SCHEMAS=$(realpath -m "$ROOT/../shared/schemas")

build() { # <clone> [cmake -D settings...]
  local tree=$1; shift
  (cd "$tree" && cmake --preset windows -DORVANI_DEPS_DIR="$DEPS" -DORVANI_RELEASE_URL="$RELEASE_URL" \
                       -DORVANI_SCHEMAS_DIR="$SCHEMAS" "$@") >"$tree.configure.log" 2>&1 \
    || { cat "$tree.configure.log"; return 1; }
  cmake --build "$tree/build/windows" --target package -j2 >"$tree.build.log" 2>&1 \
    || { tail -50 "$tree.build.log"; return 1; }
}

for tree in "$A" "$B"; do
  mkdir -p "$(dirname "$tree")"
  git clone -q --no-checkout "$ROOT" "$tree"
  git -C "$tree" checkout -q "$COMMIT"
done
start=$SECONDS
step "build 1: $A"
build "$A"
step "build 1: $((SECONDS - start)) s"
start=$SECONDS
step "build 2: $B (another time zone, locale and umask)"
(umask 077; export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8; build "$B")
step "build 2: $((SECONDS - start)) s"

# The files both builds must agree on, relative to the build folder.
shipped_files() {
  local build=$1/build/windows
  (cd "$build" && find dist packaging/work -type f | sort
   cd "$build" && ls bin/helper.exe bin/sample_program.exe desktop-bundle/*.exe desktop-bundle/*.dll)
}

compare() { # <what>: compares the shipped files of both builds
  local what=$1 differ=() list_a list_b
  list_a=$(shipped_files "$A"); list_b=$(shipped_files "$B")
  if [ "$list_a" != "$list_b" ]; then
    echo "$what: the builds wrote different files:"; diff <(echo "$list_a") <(echo "$list_b") || true
    return 1
  fi
  while read -r file; do
    cmp -s "$A/build/windows/$file" "$B/build/windows/$file" || differ+=("$file")
  done <<<"$list_a"
  if ((${#differ[@]})); then
    echo "$what: ${#differ[@]} of $(wc -l <<<"$list_a") files differ:"; printf '  %s\n' "${differ[@]}"
    if command -v diffoscope >/dev/null; then
      for file in "${differ[@]:0:3}"; do
        diffoscope --text - "$A/build/windows/$file" "$B/build/windows/$file" | head -60 || true
      done
    else
      echo "(install diffoscope to see where they differ)"
    fi
    return 1
  fi
  echo "$what: all $(wc -l <<<"$list_a") files are the same bytes"
  (cd "$A/build/windows/dist" && sed 's/^/  /' SHA256SUMS | head -3)
}

status=0
compare "unsigned" || status=1

if [ "$SIGN" = 1 ]; then
  keys=$WORK/keys; mkdir -p "$keys"
  openssl req -x509 -newkey rsa:3072 -nodes -keyout "$keys/key.pem" -out "$keys/cert.pem" -days 2 \
    -subj "/CN=Orvani reproducibility check" -addext extendedKeyUsage=codeSigning 2>/dev/null
  printf 'throwaway\n' >"$keys/password"
  openssl pkcs12 -export -in "$keys/cert.pem" -inkey "$keys/key.pem" -out "$keys/cert.p12" \
    -passout "file:$keys/password"
  sign_settings=(-DORVANI_SIGN_CERT="$keys/cert.p12" -DORVANI_SIGN_PASSWORD_FILE="$keys/password")
  start=$SECONDS
  step "signed: both builds again with a throwaway certificate"
  build "$A" "${sign_settings[@]}"
  (umask 077; export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8; build "$B" "${sign_settings[@]}")
  step "signed: $((SECONDS - start)) s"
  compare "signed" || status=1

  step "signed: every signature verifies, and the files without signatures compare equal"
  dist=$A/build/windows/dist
  stage=$(find "$A/build/windows/packaging/work" -mindepth 1 -maxdepth 1 -type d)
  for file in "$dist"/*.msi "$stage"/*.exe "$stage"/*.dll; do
    if ! osslsigncode verify -CAfile "$keys/cert.pem" -in "$file" >"$WORK/verify.log" 2>&1; then
      echo "not verified: $file"; tail -5 "$WORK/verify.log"; status=1
    fi
    other=${file/#$A/$B}
    osslsigncode remove-signature -in "$file" -out "$WORK/a.unsigned" >/dev/null
    osslsigncode remove-signature -in "$other" -out "$WORK/b.unsigned" >/dev/null
    cmp -s "$WORK/a.unsigned" "$WORK/b.unsigned" || { echo "differs without its signature: $file"; status=1; }
    rm -f "$WORK/a.unsigned" "$WORK/b.unsigned"
  done

  step "signed: the installer test on the signed package (waits for the port lock)"
  cmake --build "$A/build/windows" --target desktop_winctl -j2 >>"$A.build.log" 2>&1
  flock /tmp/orvani-port-47890.lock \
    ctest --test-dir "$A/build/windows" -R '^package_msi$' --output-on-failure >"$WORK/installer-test.log" 2>&1 \
    || { tail -60 "$WORK/installer-test.log"; status=1; }
  grep -E '^ *[0-9]+/[0-9]+ Test|tests passed' "$WORK/installer-test.log" || true
  "$A/scripts/wine-env.sh" stop >/dev/null 2>&1 || true
fi

if [ "$status" = 0 ]; then step "reproducible: $COMMIT"; else step "NOT reproducible: $COMMIT"; fi
exit $status
