#!/usr/bin/env bash
# Fetches Debian's curl source package, applies curl_backend's patches and
# builds a static libcurl with HTTP and HTTPS only. Its TLS backend is not
# part of it: the library expects the record Curl_ssl_external from the
# application, which builds it (curl_backend/) against the private headers
# installed here under include/curl-private from the same configured tree.
#
#   build-curl.sh SOURCE_ROOT WORK_DIR CACHE_DIR
#
# The unpacked source goes to WORK_DIR (inside the build tree). The installed
# library goes to CACHE_DIR/curl-<key>, where <key> hashes this script and the
# patches, so a second build, or a build in a fresh checkout, reuses it and
# fetches nothing. Prints the install prefix as the last line of output.
set -euo pipefail

src_root=$1
work=$2
cache=$3
curl_version=7.88.1
# The Debian revision the patches were made against. Should the archive have
# moved on, the newest revision of the same upstream version is taken instead.
curl_revision=10+deb12u15

patches=("$src_root"/curl_backend/*.patch)
key=$( (cat "$0"; cat "${patches[@]}"; echo "$curl_version-$curl_revision") | sha256sum | cut -c1-16)
prefix="$cache/curl-$curl_version-$key"

if [ -f "$prefix/lib/libcurl.a" ] && [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$work" "$cache"
exec 9>"$cache/.curl.lock"
flock 9
if [ -f "$prefix/lib/libcurl.a" ] && [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# Source package download, kept in the cache so that it is fetched only once.
dl="$cache/curl-src-download"
if ! ls "$dl"/curl_"$curl_version"-*.dsc >/dev/null 2>&1; then
  apt_dir="$cache/apt"
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$dl"
  # The package sources are the machine's own: every enabled "deb" entry of its
  # apt configuration becomes a "deb-src" entry in a private list, so that
  # apt's own state is left untouched.
  : >"$apt_dir/parts/halvcmd-src.sources"
  : >"$apt_dir/parts/halvcmd-src.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/parts/halvcmd-src.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
         }' "$f" >>"$apt_dir/parts/halvcmd-src.sources"
  done
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
            -o "Dir::State::Lists=$apt_dir/lists" -o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" -qq update >&2
  if ! (cd "$dl" && apt-get "${apt_opts[@]}" -qq source --download-only "curl=$curl_version-$curl_revision" >&2); then
    newest=$(apt-cache "${apt_opts[@]}" showsrc curl | sed -n "s/^Version: \($curl_version-.*\)/\1/p" | sort -V | tail -n 1)
    if [ -z "$newest" ]; then
      echo "build-curl.sh: no source package of curl $curl_version in the configured apt sources" >&2
      exit 1
    fi
    echo "build-curl.sh: curl $curl_version-$curl_revision is gone from the archive; using $newest" >&2
    (cd "$dl" && apt-get "${apt_opts[@]}" -qq source --download-only "curl=$newest" >&2)
  fi
fi
dsc="$dl/curl_$curl_version-$curl_revision.dsc"
[ -f "$dsc" ] || dsc=$(ls "$dl"/curl_"$curl_version"-*.dsc | sort -V | tail -n 1)

srcdir="$work/curl-$curl_version"
rm -rf "$srcdir" "$work/curl-build"
dpkg-source --no-check -x "$dsc" "$srcdir" >&2
for p in "${patches[@]}"; do
  patch -d "$srcdir" -p1 --no-backup-if-mismatch <"$p" >&2
done

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$srcdir" -B "$work/curl-build" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=ON -DCURL_USE_EXTERNAL_TLS=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF \
  -DCURL_USE_LIBPSL=OFF -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON >&2
cmake --build "$work/curl-build" >&2
rm -rf "$prefix"
cmake --install "$work/curl-build" >&2
private="$prefix/include/curl-private"
mkdir -p "$private"
(cd "$srcdir/lib" && find . -name '*.h' -exec cp --parents {} "$private/" \;)
cp "$work/curl-build/lib/curl_config.h" "$private/"
touch "$prefix/.complete"
echo "$prefix"
