#pragma once

// Large scratch memory that is written once from start to end (the text of a
// save, a keystream). Fresh 4 KiB pages each cost a page fault, which on a
// virtual machine is far dearer than writing the page; asking for huge pages
// turns hundreds of faults per megabyte into one per 2 MiB.

#include <cstddef>
#include <memory>

namespace zephra::utils {

// Advises the kernel to back the whole 2 MiB blocks inside [data, data + size)
// with huge pages. Only buffers of several megabytes are worth it; smaller
// ones, and systems without the advice, are left alone. Never fails.
void advise_huge_pages(void* data, std::size_t size) noexcept;

// Uninitialised bytes for one-off use. From 256 KiB on, the memory is whole
// 2 MiB blocks advised as huge pages.
class ScratchBytes {
public:
    explicit ScratchBytes(std::size_t size);
    unsigned char* data() const { return data_.get(); }

private:
    struct Free {
        void operator()(unsigned char* p) const noexcept;
    };
    std::unique_ptr<unsigned char, Free> data_;
};

}  // namespace zephra::utils
