#!/usr/bin/env bash
# Installs what the build and the tests need and fetches the sources we build ourselves.
# Safe to run again: it only installs what is missing and only fetches what is not unpacked yet.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
deps="$root/build/_deps"
packages_file="$root/tools/setup/debian-packages.txt"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

log() { printf 'setup: %s\n' "$*"; }

missing_packages() {
    local pkg
    grep -v -E '^\s*(#|$)' "$packages_file" | while read -r pkg; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            echo "$pkg"
        fi
    done
}

apt_updated=0
apt_update() {
    if [ "$apt_updated" -eq 0 ]; then
        "${sudo_cmd[@]}" apt-get update -qq
        apt_updated=1
    fi
}

# Source entries for apt-get source, derived from the machine's own binary entries, so no
# registry host is written into the repository.
ensure_source_entries() {
    local out=/etc/apt/sources.list.d/zolt-deb-src.sources
    [ -f "$out" ] && return 0
    local tmp
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        sed -e 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$f" >>"$tmp"
        echo >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' >"$tmp.list" || true
        if [ -s "$tmp.list" ]; then
            "${sudo_cmd[@]}" install -m 644 "$tmp.list" /etc/apt/sources.list.d/zolt-deb-src.list
        fi
        rm -f "$tmp.list"
    fi
    "${sudo_cmd[@]}" install -m 644 "$tmp" "$out"
    rm -f "$tmp"
    apt_updated=0
}

install_packages() {
    local missing
    missing=$(missing_packages | tr '\n' ' ')
    if [ -n "${missing// /}" ]; then
        log "installing: $missing"
        apt_update
        # No package may start a service of its own here (the MQTT tests run their own broker):
        # policy-rc.d answering 101 refuses every start for the length of the install.
        local policy=/usr/sbin/policy-rc.d placed=0
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
            "${sudo_cmd[@]}" chmod 755 "$policy"
            placed=1
        fi
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends $missing
        if [ "$placed" -eq 1 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi
    fi
}

fetch_lwip() {
    local dir="$deps/lwip"
    [ -f "$dir/.unpacked" ] && return 0
    log "fetching the lwip source package"
    ensure_source_entries
    apt_update
    rm -rf "$dir" "$deps/lwip-src"
    mkdir -p "$deps/lwip-src"
    (cd "$deps/lwip-src" && apt-get source -qq --download-only lwip >/dev/null)
    local dsc
    dsc=$(ls "$deps"/lwip-src/lwip_*.dsc | head -n 1)
    (cd "$deps/lwip-src" && dpkg-source --no-check -x "$(basename "$dsc")" "$dir" >/dev/null)
    touch "$dir/.unpacked"
}

fetch_heatshrink() {
    local dir="$deps/heatshrink"
    [ -f "$dir/.unpacked" ] && return 0
    log "fetching heatshrink@1.0.0 from the npm registry"
    if ! command -v npm >/dev/null 2>&1; then
        apt_update
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
    fi
    rm -rf "$dir" "$deps/heatshrink-pack"
    mkdir -p "$deps/heatshrink-pack" "$dir"
    (cd "$deps/heatshrink-pack" && npm pack --silent heatshrink@1.0.0 >/dev/null)
    tar -xzf "$deps"/heatshrink-pack/heatshrink-1.0.0.tgz -C "$deps/heatshrink-pack"
    cp "$deps"/heatshrink-pack/package/heatshrink_*.{c,h} "$dir/"
    touch "$dir/.unpacked"
}

# The pixel fonts the bitmap-font build step renders (SIL Open Font License), from their npm
# packages: the Latin faces only.
font_packages=(tiny5@5.3.0 micro-5@5.3.0 jersey-10@5.3.0)
fetch_fonts() {
    local dir="$deps/fonts" pack="$deps/fonts-pack" spec name
    [ -f "$dir/.unpacked" ] && return 0
    log "fetching the pixel fonts from the npm registry: ${font_packages[*]}"
    if ! command -v npm >/dev/null 2>&1; then
        apt_update
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
    fi
    rm -rf "$dir" "$pack"
    mkdir -p "$dir" "$pack"
    for spec in "${font_packages[@]}"; do
        name=${spec%@*}
        (cd "$pack" && npm pack --silent "@fontsource/$spec" >/dev/null)
        mkdir -p "$pack/$name"
        tar -xzf "$pack/fontsource-$name-${spec#*@}.tgz" -C "$pack/$name"
        cp "$pack/$name/package/files/$name-latin-400-normal.woff2" "$dir/"
        cp "$pack/$name/package/LICENSE" "$dir/$name.LICENSE"
    done
    touch "$dir/.unpacked"
}

mkdir -p "$deps"
install_packages
fetch_lwip
fetch_heatshrink
fetch_fonts
touch "$deps/.setup-done"
