#!/usr/bin/env bash
# Builds the test guest of vzlink from Debian packages into OUT (default: ./vzlink-guest):
#   vmlinux      the Debian kernel as an uncompressed ELF (QEMU boots it through its PVH note)
#   vmlinuz      the same kernel as shipped (GRUB boots this one)
#   initrd       busybox initramfs; /init prints READY on hvc0 and runs the lines it reads there
#   esp.img      FAT32 disk with GRUB as EFI/BOOT/BOOTX64.EFI, booting vmlinuz + initrd
#   restore.tar  a restore image (manifest + raw disk) whose payload is esp.img, for this host's model
# Re-running with everything present does nothing. Needs: apt-get, dpkg-deb, busybox-static,
# cpio, xz-utils, grub-efi-amd64-bin, mtools, dosfstools.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-vzlink-guest}
mkdir -p "$out"
out=$(cd "$out" && pwd)
[ -s "$out/vmlinux" ] && [ -s "$out/initrd" ] && [ -s "$out/esp.img" ] && [ -s "$out/restore.tar" ] && [ "$out/initrd" -nt "$here/init" ] &&
  [ "$out/esp.img" -nt "$0" ] && exit 0

work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The kernel: whatever linux-image-amd64 points at, or a copy already fetched.
resolve() { apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}'; }
kpkg=$(resolve)
if [ -z "$kpkg" ] && [ "$(id -u)" -eq 0 ]; then apt-get update -qq >/dev/null 2>&1 || true; kpkg=$(resolve); fi
[ -n "$kpkg" ] || { echo "build.sh: cannot resolve linux-image-amd64 (run apt-get update)" >&2; exit 1; }
deb=$(ls "$out"/"$kpkg"_*.deb 2>/dev/null | head -1 || true)
if [ -z "$deb" ]; then
  (cd "$work" && apt-get download "$kpkg" >/dev/null 2>&1) || { echo "build.sh: apt-get download $kpkg failed" >&2; exit 1; }
  mv "$work"/"$kpkg"_*.deb "$out"/
  deb=$(ls "$out"/"$kpkg"_*.deb | head -1)
fi
dpkg-deb -x "$deb" "$work/k"
kver=$(ls "$work/k/lib/modules")
cp "$work/k/boot/vmlinuz-$kver" "$work/vmlinuz"

# Unpack the bzImage payload (xz) to the ELF that carries the PVH entry note.
off=$(grep -abo $'\xfd\x37\x7a\x58\x5a\x00' "$work/vmlinuz" | head -1 | cut -d: -f1)
tail -c +"$((off + 1))" "$work/vmlinuz" | xz -dc 2>/dev/null > "$work/vmlinux" || true
[ "$(head -c 4 "$work/vmlinux" | od -An -c | tr -d ' ')" = "177ELF" ] || { echo "build.sh: no ELF in $kpkg" >&2; exit 1; }

# Initramfs: busybox, the modules the tests' devices need (with their dependencies), /init.
root="$work/root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,mnt,etc,usr/bin,usr/sbin,lib/modules/"$kver"}
cp /bin/busybox "$root/bin/busybox"
for app in $("$root/bin/busybox" --list); do [ "$app" = busybox ] || ln -sf busybox "$root/bin/$app"; done
mods="virtio_pci virtio_blk virtio_net virtio_console virtio-rng virtio_balloon 9pnet_virtio 9p
      xhci_pci usb_storage sd_mod efivarfs button evdev vfat virtio_gpu usbhid hid_generic"
kmods="$work/k/lib/modules/$kver"
depmod -b "$work/k" "$kver" 2>/dev/null || true
want=$(for m in $mods; do modprobe -d "$work/k" -S "$kver" --show-depends "$m" 2>/dev/null; done |
       awk '$1=="insmod"{print $2}' | awk '!seen[$0]++')
: > "$root/etc/modules"
for f in $want; do
  rel=${f#"$kmods"/}
  mkdir -p "$root/lib/modules/$kver/$(dirname "$rel")"
  cp "$f" "$root/lib/modules/$kver/$rel"
  echo "/lib/modules/$kver/$rel" >> "$root/etc/modules"
done
cp "$here/init" "$root/init"
cp "$here/udhcpc.script" "$root/etc/udhcpc.script"
chmod 0755 "$root/init" "$root/etc/udhcpc.script"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd"

# EFI system disk: a small GRUB image (few modules, so it fits small guests) with its config
# built in.
cat > "$work/grub.cfg" <<'CFG'
set timeout=0
search --no-floppy --file --set=root /vmlinuz
linux /vmlinuz console=hvc0 quiet panic=-1
initrd /initrd
boot
CFG
grub-mkimage -O x86_64-efi -p /EFI/BOOT -c "$work/grub.cfg" -o "$work/BOOTX64.EFI" \
  fat part_gpt part_msdos linux search search_fs_file normal boot
truncate -s 64M "$work/esp.img"
mkfs.vfat -F 32 -n VZLESP "$work/esp.img" >/dev/null
mmd -i "$work/esp.img" ::/EFI ::/EFI/BOOT
mcopy -i "$work/esp.img" "$work/BOOTX64.EFI" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$work/esp.img" "$work/vmlinuz" ::/vmlinuz
mcopy -i "$work/esp.img" "$work/initrd" ::/initrd

mv "$work/vmlinux" "$work/vmlinuz" "$work/initrd" "$work/esp.img" "$out/"
echo "$kver" > "$out/kernel-version"

# Restore image of the ESP disk: manifest.json first, then the payload (vzlink's format).
python3 - "$out" <<'PY'
import base64, hashlib, io, json, os, sys, tarfile
out = sys.argv[1]
disk = os.path.join(out, "esp.img")
model = b"VZLHWMDL\x01" + b"".join(bytes([len(f)]) + f for f in (b"x86_64", b"q35", b"ovmf-4m"))
h = hashlib.sha256()
with open(disk, "rb") as f:
    for chunk in iter(lambda: f.read(1 << 20), b""):
        h.update(chunk)
manifest = {"format": "vzlink-restore/1", "build": "VZL1A001", "version": {"major": 1, "minor": 0, "patch": 0},
            "configurations": [{"hardware_model": base64.b64encode(model).decode(), "minimum_cpus": 1,
                                "minimum_memory_bytes": 512 << 20}],
            "payload": {"name": "disk.img", "size": os.path.getsize(disk), "sha256": h.hexdigest()}}
body = json.dumps(manifest).encode()
tmp = os.path.join(out, ".restore.tar.tmp")
with tarfile.open(tmp, "w", format=tarfile.PAX_FORMAT) as t:
    info = tarfile.TarInfo("manifest.json")
    info.size = len(body)
    t.addfile(info, io.BytesIO(body))
    t.add(disk, arcname="disk.img")
os.replace(tmp, os.path.join(out, "restore.tar"))
PY
