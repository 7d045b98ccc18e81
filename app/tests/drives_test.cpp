// The drive list and the mount and eject actions, with lsblk output recorded
// on a real machine (and edited cases) served by a fake lsblk on PATH, and a
// fake udisksctl on PATH that records its arguments.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "drives/drive_action.hpp"
#include "drives/drive_list.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::drives {
namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;

// Recorded with the arguments of lsblk_arguments() on a virtual machine.
const char* kRecorded =
    "PATH=\"/dev/zram0\" LABEL=\"\" FSTYPE=\"\" MOUNTPOINT=\"\" RM=\"0\" HOTPLUG=\"0\" TYPE=\"disk\" PKNAME=\"\"\n"
    "PATH=\"/dev/vda\" LABEL=\"\" FSTYPE=\"\" MOUNTPOINT=\"/\" RM=\"0\" HOTPLUG=\"0\" TYPE=\"disk\" PKNAME=\"\"\n";

// The same machine with a USB stick (two partitions and swap), an encrypted
// removable disk, a loop device, a stick formatted without partitions, a
// partition without a file system and an internal NVMe disk.
const char* kEdited =
    "PATH=\"/dev/vda\" LABEL=\"\" FSTYPE=\"\" MOUNTPOINT=\"/\" RM=\"0\" HOTPLUG=\"0\" TYPE=\"disk\" PKNAME=\"\"\n"
    "PATH=\"/dev/sdb\" LABEL=\"\" FSTYPE=\"\" MOUNTPOINT=\"\" RM=\"1\" HOTPLUG=\"1\" TYPE=\"disk\" PKNAME=\"\"\n"
    "PATH=\"/dev/sdb1\" LABEL=\"STICK\" FSTYPE=\"vfat\" MOUNTPOINT=\"/run/media/u/STICK\" RM=\"1\" HOTPLUG=\"1\" "
    "TYPE=\"part\" PKNAME=\"sdb\"\n"
    "PATH=\"/dev/sdb2\" LABEL=\"My\\x20Disk\" FSTYPE=\"ext4\" MOUNTPOINT=\"/run/media/u/My Disk\" RM=\"1\" "
    "HOTPLUG=\"1\" TYPE=\"part\" PKNAME=\"sdb\"\r\n"
    "PATH=\"/dev/sdb3\" LABEL=\"\" FSTYPE=\"swap\" MOUNTPOINT=\"[SWAP]\" RM=\"1\" HOTPLUG=\"1\" TYPE=\"part\" "
    "PKNAME=\"sdb\"\n"
    "   \n"
    "PATH=\"/dev/sdc\" LABEL=\"\" FSTYPE=\"crypto_LUKS\" MOUNTPOINT=\"\" RM=\"0\" HOTPLUG=\"1\" TYPE=\"disk\" "
    "PKNAME=\"\"\n"
    "PATH=\"/dev/loop0\" LABEL=\"\" FSTYPE=\"squashfs\" MOUNTPOINT=\"\" RM=\"0\" HOTPLUG=\"0\" TYPE=\"loop\" "
    "PKNAME=\"\"\n"
    "PATH=\"/dev/sdd\" LABEL=\"\" FSTYPE=\"exfat\" MOUNTPOINT=\"\" RM=\"1\" HOTPLUG=\"1\" TYPE=\"disk\" PKNAME=\"\"\n"
    "PATH=\"/dev/sde1\" LABEL=\"\" FSTYPE=\"\" MOUNTPOINT=\"\" RM=\"1\" HOTPLUG=\"1\" TYPE=\"part\" PKNAME=\"sde\"\n"
    "PATH=\"/dev/nvme0n1p3\" LABEL=\"data\" FSTYPE=\"ext4\" MOUNTPOINT=\"\" RM=\"0\" HOTPLUG=\"0\" TYPE=\"part\" "
    "PKNAME=\"nvme0n1\"\n";

// Five drives come out of these nine lines. proc and tmpfs are dropped, the repeated sdb2 line
// counts once, and "short line" has too few fields to use. The zfs source is not a /dev path, yet
// its mount is still listed. \\040 in the source is the text \040, the octal escape the mount
// table uses for a space.
const char* kEditedMounts =
    "proc /proc proc rw 0 0\n"
    "/dev/vda / ext4 rw 0 0\n"
    "/dev/sdb1 /run/media/u/STICK vfat rw 0 0\n"
    "/dev/sdb2 /run/media/u/My\\040Disk ext4 rw 0 0\n"
    "/dev/sdb2 /run/media/u/My\\040Disk ext4 rw 0 0\n"
    "tmpfs /tmp tmpfs rw 0 0\n"
    "/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n"
    "pool/home /home zfs rw 0 0\n"
    "short line\n";

// A folder of fake programs put first on PATH.
struct FakeBin {
    // Must stay declared before path: the constructor builds the PATH value from tmp.sub("bin"),
    // and members are initialised in declaration order. Destruction runs in reverse, so path goes
    // before the folder it points into.
    TempFolder tmp;
    ScopedEnv path{"PATH", std::nullopt};
    // The old PATH is read before ScopedEnv replaces it and is kept behind the fake folder,
    // because the fake udisksctl finds grep through it. The null check matters since a std::string
    // cannot be built from a null pointer.
    FakeBin() : path("PATH", tmp.sub("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
        tmp.mkdir("bin");
    }
    // Writing the same name again replaces the script, which lets a test swap the behaviour of a
    // program halfway through.
    void program(const std::string& name, const std::string& script) {
        const std::string p = tmp.write("bin/" + name, "#!/bin/sh\n" + script);
        ::chmod(p.c_str(), 0755);
    }
    // A fake lsblk that prints `output` and records its arguments.
    void lsblk(const std::string& output) {
        // The output goes through a file, so its quotes and backslashes need no shell quoting.
        tmp.write("lsblk.out", output);
        // Each argument is printed on a line of its own, so a test can see where one ends and the
        // next begins. The single > keeps the last run only.
        program("lsblk",
                "printf '%s\\n' \"$@\" > '" + tmp.sub("lsblk.args") + "'\n/bin/cat '" + tmp.sub("lsblk.out") + "'\n");
    }
    // A fake udisksctl: appends its arguments as one line; a verb listed in
    // the file "fail" fails with a message on both streams.
    void udisksctl() {
        // $3 is the device, as the calls have the form "verb -b device". The log is appended to,
        // so it shows the order of calls. grep -x matches a whole line of "fail", and without that
        // file grep fails quietly and the verb succeeds. The spaces around "Object is busy" are
        // there to be trimmed by the code under test.
        program("udisksctl",
                "echo \"$*\" >> '" + tmp.sub("udisks.log") +
                    "'\n"
                    "if grep -qx \"$1\" '" +
                    tmp.sub("fail") +
                    "' 2>/dev/null; then\n"
                    "  echo \"  Object is busy \"; echo 'Error unmounting: target is busy' >&2; exit 1; fi\n"
                    "case \"$1\" in mount) echo \"Mounted $3 at /media/u/My Disk.\";; "
                    "unmount) echo \"Unmounted $3.\";; esac\n");
    }
    // Has to read as empty text when udisksctl was never started, since the log file does not
    // exist then.
    std::string log() const { return test_support::read_text(tmp.sub("udisks.log")); }
};

TEST(DriveList, RecordedMachineGivesOnlyTheRoot) {
    FakeBin bin;
    bin.lsblk(kRecorded);
    const auto text = run_lsblk();
    ASSERT_TRUE(text.has_value());
    // Pins the column list as well: the parser looks for these names in the output.
    EXPECT_EQ(test_support::read_text(bin.tmp.sub("lsblk.args")),
              "-P\n-n\n-o\nPATH,LABEL,FSTYPE,MOUNTPOINT,RM,HOTPLUG,TYPE,PKNAME\n");
    const auto rows = parse_lsblk_output(*text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].path, "/dev/vda");
    EXPECT_EQ(rows[1].mountpoint, "/");
    // zram0 is neither mounted nor removable, so it adds nothing, and proc is dropped from the
    // mount table.
    const auto list = build_drive_list(std::string("/dev/vda / ext4 rw 0 0\nproc /proc proc rw 0 0\n"), rows);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (Drive{"/", std::nullopt, std::string("/"), false}));
    // The real listing of this machine starts with the root too.
    const auto real = load_drive_list();
    // Only the first entry is checked, as the other mounts depend on the machine running the test.
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real[0].label, "/");
}

TEST(DriveList, EditedMachineListsMountsAndPluggedRemovables) {
    FakeBin bin;
    bin.lsblk(kEdited);
    const auto rows = parse_lsblk_output(*run_lsblk());
    const auto list = build_drive_list(std::string(kEditedMounts), rows);
    // Mounted drives come first, in mount table order. nvme0n1p1 has no lsblk row, so its label is
    // the last part of /boot/efi and it counts as not removable.
    const std::vector<Drive> want = {
        {"/", std::nullopt, std::string("/"), false},
        {"STICK", std::string("/dev/sdb1"), std::string("/run/media/u/STICK"), true},
        {"My Disk", std::string("/dev/sdb2"), std::string("/run/media/u/My Disk"), true},
        {"efi", std::string("/dev/nvme0n1p1"), std::string("/boot/efi"), false},
        {"home", std::nullopt, std::string("/home"), false},
        // Offered unmounted: the partition-less exfat stick only (not the
        // encrypted disk, the loop device, swap, the partition without a
        // file system, or the internal partition).
        {"sdd", std::string("/dev/sdd"), std::nullopt, true},
    };
    EXPECT_EQ(list, want);
}

TEST(DriveList, UnmountedPartitionUsesLabelOrName) {
    // Each row sets just one of RM and HOTPLUG, so either flag alone must make a drive removable.
    // The rows also leave out PKNAME, which must not stop them from being read.
    const auto rows = parse_lsblk_output(
        "PATH=\"/dev/sdb2\" LABEL=\"\" FSTYPE=\"ext4\" MOUNTPOINT=\"\" RM=\"1\" HOTPLUG=\"0\" TYPE=\"part\"\n"
        "PATH=\"/dev/sdb1\" LABEL=\"STICK\" FSTYPE=\"vfat\" MOUNTPOINT=\"\" RM=\"0\" HOTPLUG=\"1\" TYPE=\"part\"\n");
    // Without a mount table the list still has three entries: one ahead of the two partitions.
    // sdb1 comes before sdb2 although lsblk gave them the other way round.
    const auto list = build_drive_list(std::nullopt, rows);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1], (Drive{"STICK", std::string("/dev/sdb1"), std::nullopt, true}));
    EXPECT_EQ(list[2], (Drive{"sdb2", std::string("/dev/sdb2"), std::nullopt, true}));
}

TEST(DriveList, LsblkFailingOrMissingLeavesMountsOnly) {
    FakeBin bin;
    bin.program("lsblk", "echo 'lsblk: broken' >&2\nexit 32\n");
    EXPECT_FALSE(run_lsblk().has_value());
    // Replaces PATH as a whole, so that neither the fake lsblk nor the machine's own can be found.
    ScopedEnv nothing("PATH", bin.tmp.mkdir("empty"));
    EXPECT_FALSE(run_lsblk().has_value());
    const auto list = build_drive_list(std::string(kEditedMounts), {});
    ASSERT_EQ(list.size(), 5u);
    // Even the USB stick's mounts count as fixed here, because the removable flag comes from the
    // lsblk rows.
    for (const auto& d : list) EXPECT_FALSE(d.removable) << d.label;
}

TEST(DriveList, EscapesOfMountTableAndLsblk) {
    struct Case {
        std::string in, want;
    };
    // An escape is a backslash and three octal digits: \011 is 1*8+1 = 9, a tab. One that is cut
    // short, holds an 8 or 9, or is a lone backslash stays as it was written.
    for (const Case& c : std::vector<Case>{{"/a\\040b", "/a b"},
                                           {"/tab\\011x", "/tab\tx"},
                                           {"/cut\\04", "/cut\\04"},
                                           {"/bad\\089", "/bad\\089"},
                                           {"/lone\\", "/lone\\"}})
        EXPECT_EQ(unescape_mount_field(c.in), c.want) << c.in;
    // lsblk escapes differ from those of the mount table: a lower-case x and two hex digits, so
    // \x4A is 74, the letter J. Incomplete escapes and a capital X are kept as text.
    EXPECT_EQ(parse_lsblk_line("LABEL=\"a\\x20b\"").label, "a b");
    EXPECT_EQ(parse_lsblk_line("LABEL=\"cut\\x2\"").label, "cut\\x2");
    EXPECT_EQ(parse_lsblk_line("LABEL=\"up\\X41\"").label, "up\\X41");
    EXPECT_EQ(parse_lsblk_line("LABEL=\"hex\\x4A\"").label, "hexJ");
    // A value without its closing quote is dropped, while the pairs read before it are kept.
    auto open = parse_lsblk_line("PATH=\"/dev/sda\" LABEL=\"no end");
    EXPECT_EQ(open.path, "/dev/sda");
    EXPECT_EQ(open.label, "");
    EXPECT_TRUE(parse_lsblk_line(" RM=\"1\" HOTPLUG=\"yes\"").rm);
    EXPECT_FALSE(parse_lsblk_line(" RM=\"1\" HOTPLUG=\"yes\"").hotplug);
    // Blank lines give no row, but a line without any pairs still gives one.
    EXPECT_EQ(parse_lsblk_output("\n \nno pairs here\n").size(), 1u);
}

TEST(DriveAction, EjectPlansEveryMountedPartitionThenPowerOff) {
    const auto rows = parse_lsblk_output(kEdited);
    // PKNAME leads from sdb1 to its disk sdb, and then to every mounted partition of it. sdb3 is
    // left out because [SWAP] is not a mount point that can be unmounted.
    EXPECT_EQ(plan_eject(rows, "/dev/sdb1"), (std::vector<DriveCommand>{udisksctl_command("unmount", "/dev/sdb1"),
                                                                        udisksctl_command("unmount", "/dev/sdb2"),
                                                                        udisksctl_command("power-off", "/dev/sdb")}));
    // The chosen device is unmounted even though its row shows no mount point.
    EXPECT_EQ(plan_eject(rows, "/dev/sdd"), (std::vector<DriveCommand>{udisksctl_command("unmount", "/dev/sdd"),
                                                                       udisksctl_command("power-off", "/dev/sdd")}));
    // A device without a row is taken as its own disk. The plan does not refuse it; that check
    // belongs to drive_action.
    EXPECT_EQ(plan_eject({}, "/dev/sdx1"), (std::vector<DriveCommand>{udisksctl_command("unmount", "/dev/sdx1"),
                                                                      udisksctl_command("power-off", "/dev/sdx1")}));
}

TEST(DriveAction, MountAndEjectThroughUdisksctl) {
    FakeBin bin;
    bin.udisksctl();
    const auto rows = parse_lsblk_output(kEdited);
    auto mounted = drive_action("/dev/sdd", false, rows, default_command_runner());
    ASSERT_TRUE(mounted.ok) << mounted.error;
    // The full stop that ends udisksctl's sentence is not part of the path, while the space inside
    // it is.
    EXPECT_EQ(mounted.mount_point, std::optional<std::string>("/media/u/My Disk"));
    // Ejecting sdb2 unmounts sdb1 first, as the plan follows the order of the rows.
    auto ejected = drive_action("/dev/sdb2", true, rows, default_command_runner());
    ASSERT_TRUE(ejected.ok) << ejected.error;
    EXPECT_FALSE(ejected.mount_point.has_value());
    EXPECT_EQ(bin.log(), "mount -b /dev/sdd\nunmount -b /dev/sdb1\nunmount -b /dev/sdb2\npower-off -b /dev/sdb\n");
}

TEST(DriveAction, FirstFailureStopsThePlanWithItsMessage) {
    FakeBin bin;
    bin.udisksctl();
    bin.tmp.write("fail", "unmount\n");
    auto r = drive_action("/dev/sdb1", true, parse_lsblk_output(kEdited), default_command_runner());
    EXPECT_FALSE(r.ok);
    // Trimmed standard output, then standard error, then the exit status, one per line.
    EXPECT_EQ(r.error, "Object is busy\nError unmounting: target is busy\n(exit status: 1)");
    // Neither sdb2 nor the power-off may follow a failed unmount, as the disk is still in use.
    EXPECT_EQ(bin.log(), "unmount -b /dev/sdb1\n");
}

TEST(DriveAction, OnlyDevicesLsblkListedAreTouched) {
    FakeBin bin;
    bin.udisksctl();
    const auto rows = parse_lsblk_output(kEdited);
    // An unlisted partition, a listed one with shell text behind it, an option and a mount point:
    // the name must match a listed device path exactly.
    for (const char* device : {"/dev/sdz1", "/dev/sdb1; touch /tmp/x", "-h", "/run/media/u/STICK"}) {
        auto r = drive_action(device, false, rows, default_command_runner());
        EXPECT_FALSE(r.ok) << device;
        EXPECT_NE(r.error.find("not a block device listed by lsblk"), std::string::npos) << r.error;
    }
    // With no lsblk answer at all, even a device that is normally listed is refused.
    EXPECT_FALSE(drive_action("/dev/sdb1", true, std::nullopt, default_command_runner()).ok);
    EXPECT_EQ(bin.log(), "");
}

TEST(DriveAction, MissingOrHangingUdisksctl) {
    FakeBin bin;
    const auto rows = parse_lsblk_output(kEdited);
    {
        // Ends with this block, so the scripts written below are found on PATH again.
        ScopedEnv nothing("PATH", bin.tmp.mkdir("empty"));
        auto r = drive_action("/dev/sdd", false, rows, default_command_runner());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "failed to run udisksctl: No such file or directory (os error 2)");
    }
    // exec turns the shell into sleep, so the process that was started is the one that hangs, for
    // 5 s against a limit of 100 ms.
    bin.program("udisksctl", "exec /bin/sleep 5\n");
    auto r = drive_action("/dev/sdd", false, rows, default_command_runner(std::chrono::milliseconds(100)));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "failed to run udisksctl: no answer in time");
    // $$ is the shell's own process id. It prints nothing before it dies, so the status is the
    // whole message.
    bin.program("udisksctl", "kill -9 $$\n");
    r = drive_action("/dev/sdd", false, rows, default_command_runner());
    EXPECT_EQ(r.error, "(signal: 9 (SIGKILL))");
}

// A udisksctl killed by a signal: the text names the signal, real-time ones
// included, and says when a core was written.
TEST(DriveAction, KilledUdisksctlNamesItsSignal) {
    FakeBin bin;
    const auto rows = parse_lsblk_output(kEdited);
    struct Case {
        std::string script;
        std::string error;
    };
    // Where the core pattern is a relative name, the core lands in the working directory, so the
    // script changes to this folder first.
    const std::string cores = bin.tmp.mkdir("cores");
    // With glibc on Linux SIGRTMIN is 34 and SIGRTMAX is 64, so 40 is 34+6 and 62 is 64-2.
    const std::vector<Case> cases = {
        {"kill -40 $$\n", "(signal: 40 (SIGRTMIN+6))"},
        {"kill -64 $$\n", "(signal: 64 (SIGRTMAX))"},
        {"kill -62 $$\n", "(signal: 62 (SIGRTMAX-2))"},
        // A core file needs a core size limit; the machine's pattern decides where it goes.
        {"cd '" + cores + "'; ulimit -c unlimited; kill -SEGV $$\n", "(signal: 11 (SIGSEGV) (core dumped))"},
    };
    for (const Case& c : cases) {
        bin.program("udisksctl", c.script);
        EXPECT_EQ(drive_action("/dev/sdd", false, rows, default_command_runner()).error, c.error) << c.script;
    }
}

TEST(DriveAction, MountPointFromOutput) {
    struct Case {
        const char* out;
        std::optional<std::string> want;
    };
    // The line may follow other output and be indented, and the closing full stop is optional.
    // "media" is refused because a mount point has to be an absolute path.
    for (const Case& c : std::vector<Case>{{"Mounted /dev/sdb1 at /media/u/STICK.\n", "/media/u/STICK"},
                                           {"noise\n   Mounted /dev/sdb1 at  /media/u/A B \n", "/media/u/A B"},
                                           {"Mounted /dev/sdb1 somewhere\n", std::nullopt},
                                           {"Mounted /dev/sdb1 at media.\n", std::nullopt},
                                           {"nothing\n", std::nullopt}})
        EXPECT_EQ(mount_point_from_output(c.out), c.want) << c.out;
}

}  // namespace
}  // namespace zorvik::drives
