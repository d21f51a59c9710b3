# Sourced by the scripts: installs the Debian packages Quillmoor builds and tests with.
QUILLMOOR_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev libblkid-dev libudev-dev
    util-linux fdisk dosfstools mtools ntfs-3g fusefat exfatprogs e2fsprogs btrfs-progs zip dmsetup
    ffmpeg imagemagick
    forensics-samples-ntfs forensics-samples-vfat forensics-samples-files
    xz-utils
    dpkg-dev lintian bash-completion man-db desktop-file-utils appstream x11-utils
    testdisk bc
    qt6-base-dev qt6-tools-dev qt6-svg-dev libqt6opengl6-dev qt6-qpa-plugins xvfb xauth
)

quillmoor_install_deps() {
    quillmoor_install_packages "${QUILLMOOR_PACKAGES[@]}"
}

# Installs the named packages that are missing.
quillmoor_install_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
