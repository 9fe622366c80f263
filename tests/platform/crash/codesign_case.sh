#!/usr/bin/env bash
# Setup and verification of the signing tool's kill-at-every-point sweep (tests/platform/CodeSigningTest.cpp).
#
#   codesign_case.sh setup <world>    an anchor, a leaf key and its certificate, and an executable and a bundle
#                                     each signed as orvex.Old
#   codesign_case.sh sign <world>     the swept action: both signed again as orvex.Renewed (a longer identifier,
#                                     so that each new signature differs from the old one in length, which the
#                                     power cut at the end of the action compares)
#   codesign_case.sh verify <world>   after a killed (or power-cut) signing: the executable is signed as orvex.Old
#                                     or orvex.Renewed and whole; the bundle is signed as one of them or, between the
#                                     old signature's removal and the new one, not signed, its files untouched;
#                                     and the next signing of both succeeds.
#   codesign_case.sh keys <world>     the swept action of the key writes: a new leaf key, its public key and its
#                                     certificate
#   codesign_case.sh verify-keys <world>  after a killed (or power-cut) key writing: each of the three is absent or
#                                     whole (the key gives a public key, the public key is the key's, the
#                                     certificate signs code that holds under the anchor), and writing them again
#                                     succeeds.
# QUILLET_CODESIGN names the tool.
set -eu
tool=${QUILLET_CODESIGN:?}
world=$2

sign_both() {
  "$tool" sign --key "$world/leaf.key" --certificate "$world/leaf.cert" --identifier "$1" "$world/tool"
  "$tool" sign --key "$world/leaf.key" --certificate "$world/leaf.cert" --identifier "$1" "$world/App.app"
}

signed_as() {
  "$tool" verify --anchor "$world/anchor.pub" --requirement "identifier \"$2\"" "$1" >/dev/null 2>&1
}

write_keys() {
  "$tool" genkey "$world/leaf2.key"
  "$tool" pubkey "$world/leaf2.key" "$world/leaf2.pub"
  "$tool" issue --anchor-key "$world/anchor.key" --leaf-key "$world/leaf2.key" --team 7QHM4RKX2V --out "$world/leaf2.cert"
}

keys_hold() {
  rm -rf "$world/check" && mkdir "$world/check"
  if [ -e "$world/leaf2.key" ]; then
    "$tool" pubkey "$world/leaf2.key" "$world/check/public.pem" || { echo "the key is not whole" >&2; return 1; }
  fi
  if [ -e "$world/leaf2.pub" ]; then
    cmp -s "$world/leaf2.pub" "$world/check/public.pem" || { echo "the public key is not the key's" >&2; return 1; }
  fi
  if [ -e "$world/leaf2.cert" ]; then
    cp "$world/tool" "$world/check/tool"
    "$tool" sign --key "$world/leaf2.key" --certificate "$world/leaf2.cert" --identifier orvex.Check "$world/check/tool" &&
      signed_as "$world/check/tool" orvex.Check || { echo "the certificate is not whole" >&2; return 1; }
  fi
}

case $1 in
keys)
  write_keys
  ;;
verify-keys)
  keys_hold
  write_keys
  [ -e "$world/leaf2.key" ] && [ -e "$world/leaf2.pub" ] && [ -e "$world/leaf2.cert" ] && keys_hold
  ;;
setup)
  rm -rf "$world" && mkdir -p "$world/App.app/Contents/MacOS" "$world/App.app/Contents/Resources"
  "$tool" genkey "$world/anchor.key"
  "$tool" pubkey "$world/anchor.key" "$world/anchor.pub"
  "$tool" genkey "$world/leaf.key"
  "$tool" issue --anchor-key "$world/anchor.key" --leaf-key "$world/leaf.key" --team 7QHM4RKX2V --out "$world/leaf.cert"
  printf '#!/bin/sh\nexit 0\n' > "$world/tool" && chmod 755 "$world/tool"
  printf '#!/bin/sh\nexit 0\n' > "$world/App.app/Contents/MacOS/App" && chmod 755 "$world/App.app/Contents/MacOS/App"
  printf 'resources\n' > "$world/App.app/Contents/Resources/strings.txt"
  cat > "$world/App.app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
<key>CFBundleIdentifier</key><string>orvex.App</string>
<key>CFBundleExecutable</key><string>App</string>
</dict>
</plist>
PLIST
  sign_both orvex.Old
  sha256sum "$world/App.app/Contents/MacOS/App" "$world/App.app/Contents/Resources/strings.txt" \
    "$world/App.app/Contents/Info.plist" > "$world/bundle-files.sha256"
  ;;
sign)
  sign_both orvex.Renewed
  ;;
verify)
  if ! signed_as "$world/tool" orvex.Old && ! signed_as "$world/tool" orvex.Renewed; then
    echo "the executable is signed as neither orvex.Old nor orvex.Renewed" >&2
    exit 1
  fi
  if [ "$(stat -c %a "$world/tool")" != 755 ]; then echo "the executable lost its mode" >&2; exit 1; fi
  if ! signed_as "$world/App.app" orvex.Old && ! signed_as "$world/App.app" orvex.Renewed; then
    if [ -e "$world/App.app/Contents/_CodeSignature/CodeResources" ]; then
      echo "the bundle holds a signature that is neither orvex.Old's nor orvex.Renewed's" >&2
      exit 1
    fi
  fi
  sha256sum --quiet -c "$world/bundle-files.sha256" >&2
  sign_both orvex.Renewed
  signed_as "$world/tool" orvex.Renewed && signed_as "$world/App.app" orvex.Renewed
  ;;
*)
  exit 2
  ;;
esac
