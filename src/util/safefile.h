// Files root writes into a directory that others may write too (node
// exporter's textfile directory), and the state directory's files, which
// are written the same way.
//
// The directory is opened once and every name is reached relative to it.
// A file is written under NAME.tmp, created with O_EXCL, and then takes
// NAME's place: nothing that was at a name is ever opened for writing,
// except the spare file this process made itself (checked by its device
// and inode) that an earlier exchange left under NAME.tmp. What sits at
// NAME must be a regular file with one link that belongs to the process's
// user, or it is left alone and the write refused.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace sk {

// path opened as a directory, once: a descriptor or -1 with errno. A
// symbolic link on the way is followed: the installed prefix reaches the
// system's directories through links that root made.
int safe_open_dir(const char* path);

struct SafeWrite {
    int dir_fd;                 // the directory, opened once
    const std::string& where;   // its name, for the log
    const std::string& name;    // the file's name in it
    mode_t mode;                // set whatever the umask
    // Trade names with the file at NAME, so that NAME.tmp keeps the one
    // before and is rewritten next time (ext4 writes out the data of a file
    // renamed over another at once, an exchange it does not).
    bool exchange;
    // Survives a power cut whole: the new file is flushed before it takes
    // the name, and the directory after. Without it a cut can leave the
    // name on a file whose data never reached the disk (empty or torn).
    bool durable = false;
};

// Writes text as described; 0 or an errno (EPERM: what sits at NAME was
// refused, with one line the first time; EISDIR: a directory is there).
// Nothing is left under NAME.tmp after a failure.
int safe_write(const SafeWrite& w, const std::string& text);

// Reads name in dir_fd into text, at most max + 1 bytes of it (so that the
// caller sees a file longer than max), neither following a symbolic link nor
// waiting on a FIFO: 0 or an errno (EISDIR: a directory, EINVAL: something
// else that is not a regular file).
int safe_read(int dir_fd, const std::string& name, std::size_t max, std::string& text);

// Forgets the files this process made (a test's fresh start).
void safe_forget();

}  // namespace sk
