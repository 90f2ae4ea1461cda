'''The keep-awake lock taken and released 10,000 times through the real platform code and the
logind mock leaves no descriptor and no memory behind.'''

from kelo_harness import wait_until

CYCLES = 10_000
# The first cycles fill the allocator's free lists and the bus connection's buffers.
WARM_UP = 500
# After the warm-up a loop that frees what it allocates keeps its resident size; 1 MiB over
# 10,000 cycles is about 100 bytes a cycle, less than one leaked bus message.
RSS_SLACK_KIB = 1024


def test_ten_thousand_takes_and_releases_leave_no_descriptor_or_memory(services, probe):
    logind = services.logind()
    platform = probe()
    assert platform('cycle', WARM_UP, timeout=300)['ok']
    descriptors = platform.value('fds')
    resident = platform.value('rss')
    assert resident > 0

    assert platform('cycle', CYCLES, timeout=600) == {'command': 'cycle', 'ok': True,
                                                      'done': CYCLES}

    assert platform.value('fds') == descriptors
    grown = platform.value('rss') - resident
    assert grown <= RSS_SLACK_KIB, f'resident size grew by {grown} KiB'
    assert platform.value('holds') is False
    # Every cycle reached logind, and logind holds none of them any more.
    assert len(logind.calls('Inhibit')) == WARM_UP + CYCLES
    assert wait_until(
        lambda: not [item for item in services.inhibitors(logind) if item[1] == 'Kelo'], 30)
