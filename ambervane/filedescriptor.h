#ifndef FILEDESCRIPTOR_H
#define FILEDESCRIPTOR_H

#include <utility>

#include <unistd.h>

namespace Ambervane {

// Owns an open file descriptor and closes it once.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : descriptor(fd)
    { }
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor &&other) noexcept
        : descriptor(std::exchange(other.descriptor, -1))
    { }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        if (this != &other) {
            reset();
            descriptor = std::exchange(other.descriptor, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return descriptor; }
    bool isValid() const { return descriptor >= 0; }
    // Closes it; false when close(2) said the last writes failed.
    bool reset()
    {
        if (descriptor < 0)
            return true;
        const int fd = std::exchange(descriptor, -1);
        return ::close(fd) == 0;
    }

private:
    int descriptor = -1;
};

} // namespace Ambervane

#endif // FILEDESCRIPTOR_H
