"""The arena a registry's tables are built in (through the test module): a
block for every request, aligned as asked, from the arena's buffer while
the registry is built and from the heap, on any number of threads, once it
is sealed; a request that no memory could hold is MemoryError.  Under
ThreadSanitizer, test_sanitizers.py makes the same requests.  And the
registries built in one: their entries in its buffer, with no heap block of
their own, on every machine."""

import sys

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



# A registry's nodes and first slots are built in its arena's buffer, sized
# for them, on every machine: were their alignment more than the buffer
# serves (as a double's was on 32-bit ARM), each node would be a heap block
# of its own, beside the room left unused for it.  In about one build in
# twenty a shard outgrows its first slots, which then come from the heap
# (with a node or two they displace from the buffer): the fewest over
# twenty builds is the figure of a build within its room.
@pytest.mark.parametrize("call, blocks", [
    (lambda core: core.PyFormulasRegistry, 1),  # the registry's arena
    (lambda core: core.py_list_constants, 3),  # a registry's arena, the names and their sort
    (lambda core: core.py_list_quarks, 2),  # the names and their sort; the arena is on the stack
], ids=["PyFormulasRegistry()", "py_list_constants()", "py_list_quarks()"])
def test_a_registry_is_built_without_a_heap_block_per_entry(core, probes, native_allocations,
                                                            call, blocks):
    function = call(core)
    made = [probes.call_failing_native_allocation(function, (), None, 0)[2] for _ in range(20)]
    assert min(made) == blocks, made


def test_a_registry_with_its_native_memory_fits_in_four_kib(core, probes, native_allocations):
    sizes = []
    for _ in range(20):
        held_before = probes.native_allocation_counts()[2]
        registry = core.PyFormulasRegistry()
        sizes.append(sys.getsizeof(registry) + probes.native_allocation_counts()[2] - held_before)
        del registry
    assert min(sizes) <= 4096, sizes
