"""The arena a registry's tables are built in (through the test module): a
block for every request, aligned as asked, from the arena's buffer while
the registry is built and from the heap, on any number of threads, once it
is sealed; a request that no memory could hold is MemoryError.  Under
ThreadSanitizer, test_sanitizers.py makes the same requests."""

import pytest


@pytest.mark.parametrize("size, alignment", [(0, 8), (1, 8), (100, 8), (8, 16), (24, 64)])
def test_every_request_gets_a_block_aligned_as_asked(probes, size, alignment):
    assert probes.arena_allocate(size, alignment, 4) is True


# A heap block's size (its header, the request and room to align it) would
# wrap past the end of the address space for these: the arena handed back
# no block at all, or one smaller than asked.
@pytest.mark.parametrize("size, alignment", [(2**63, 2**63), (2**64 - 2048, 4096)])
def test_a_request_larger_than_any_memory_is_memory_error(probes, size, alignment):
    with pytest.raises(MemoryError):
        probes.arena_allocate(size, alignment, 0)
