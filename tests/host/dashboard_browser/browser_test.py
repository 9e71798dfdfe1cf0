#!/usr/bin/python3
"""The dashboard end to end: vxt7-flash --watch --serve against three simulated devices, the
page in headless Chromium. Tiles go from waiting to programming to done (two) and failed (one,
a CRC mismatch) without a reload; the counters, /api/status and /metrics match the records; a
hostile port name stays text; routes, methods and bounds on the real binary; reconnecting after
the server goes, and after a refused stream; a watch without --serve opens no network socket;
the plant's view of serve --db; eight by-path slots on one 1920x1080 screen (the screenshot)."""

import argparse
import hashlib
import json
import os
import random
import resource
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service

HOSTILE = '<img src=x onerror=alert(1)>'
FAILURES = []


def check(condition, text):
    if not condition:
        FAILURES.append(text)
        print('FAIL: ' + text, flush=True)


def await_condition(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError('timed out waiting for ' + what)


class Tool:
    """vxt7-flash with its standard error read as it comes."""

    def __init__(self, flash, args, preexec_fn=None):
        self.lines = []
        self.process = subprocess.Popen([flash] + args, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                                        preexec_fn=preexec_fn)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip('\n'))

    def url(self):
        def found():
            for line in self.lines:
                match = re.match(r'dashboard: (http://\S+/)$', line)
                if match:
                    return match.group(1)
            return None
        return await_condition(found, 20, 'the dashboard line; stderr: %r' % self.lines)

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        code = self.process.wait(timeout=20)
        self.reader.join(timeout=5)
        return code


def start_sim(sim, link, log, extra):
    process = subprocess.Popen([sim, '--link', link, '--log', log] + extra, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    assert line.startswith('listening on '), line
    return process


def get(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.status, response.headers, response.read().decode()


def raw_request(host, port, data, read_until_close=True):
    with socket.create_connection((host, port), timeout=10) as connection:
        try:
            connection.sendall(data)
        except OSError:
            pass  # the server answered and closed before taking it all
        received = b''
        while True:
            try:
                chunk = connection.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            received += chunk
            if not read_until_close and b'\r\n\r\n' in received:
                break
        return received.decode(errors='replace')


def open_stream(host, port):
    connection = socket.create_connection((host, port), timeout=10)
    connection.sendall(b'GET /events HTTP/1.1\r\nHost: x\r\n\r\n')
    received = b''
    while b'event: snapshot' not in received and b' 503 ' not in received.split(b'\r\n')[0]:
        chunk = connection.recv(65536)
        if not chunk:
            break
        received += chunk
    return connection, received.decode(errors='replace')


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for argument in ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
                     '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-dev-shm-usage',
                     '--user-data-dir=' + profile, '--window-size=1920,1080']:
        options.add_argument(argument)
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


RECORD_STATES = """
window.__states = [];
window.__details = [];
window.__alerts = [];
window.alert = (text) => window.__alerts.push(String(text));
new MutationObserver((changes) => {
  for (const change of changes) {
    const tile = change.target.closest ? change.target.closest('.tile') : null;
    if (tile && tile.dataset.state) window.__states.push([tile.dataset.port, tile.dataset.state]);
    if (tile && tile.dataset.state === 'programming') {
      window.__details.push([tile.dataset.port, tile.querySelector('.detail').textContent]);
    }
  }
}).observe(document.getElementById('tiles'), {subtree: true, childList: true, attributes: true,
                                               attributeFilter: ['data-state']});
"""


DASHBOARD_LIBRARY = 'vxt7-flash-dashboard.so'


def tiles(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('.tile')].map(t => ({port: t.dataset.port, state: t.dataset.state,"
        " shown: t.querySelector('.port').textContent, message: t.querySelector('.message').textContent}));")


def counters(driver):
    return driver.execute_script(
        "const c = {}; for (const n of document.querySelectorAll('[data-counter]')) c[n.dataset.counter] ="
        " n.dataset.value; return c;")


def no_network_socket(pid):
    """True when the process holds no AF_INET or AF_INET6 socket."""
    inodes = set()
    for name in os.listdir('/proc/%d/fd' % pid):
        try:
            target = os.readlink('/proc/%d/fd/%s' % (pid, name))
        except OSError:
            continue
        match = re.match(r'socket:\[(\d+)\]', target)
        if match:
            inodes.add(match.group(1))
    for table in ['tcp', 'tcp6', 'udp', 'udp6', 'raw', 'raw6']:
        with open('/proc/%d/net/%s' % (pid, table)) as rows:
            for row in rows.readlines()[1:]:
                if row.split()[9] in inodes:
                    return False
    return True


def maps_dashboard(pid):
    """True when the process has the dashboard's library mapped."""
    with open('/proc/%d/maps' % pid) as maps:
        return any(line.rstrip().endswith('/' + DASHBOARD_LIBRARY) for line in maps)


# Eight fixture slots as a station names them (hub ports under one controller).
EIGHT_HUB_PORTS = ['1.1', '1.2', '1.3', '1.4', '2.1', '2.2', '2.3', '2.4']
FAILING_HUB_PORTS = ['1.3', '2.2']


def eight_slots(args, work, driver, firmware, sims, tools, screenshot):
    """A station of eight by-path slots on one 1920x1080 screen: each tile named by the part of
    its path that differs, the serial beside it, the full path small, the progress line as large
    as the rest, and the failures table inside the viewport. The screenshot is the README's."""
    slots = os.path.join(work, 'serial', 'by-path')
    os.makedirs(slots)
    names = {}
    for hub_port in EIGHT_HUB_PORTS:
        path = os.path.join(slots, 'pci-0000:00:14.0-usb-0:%s:1.0' % hub_port)
        names[path] = hub_port
        # Two come late, so the screenshot shows them programming beside the ended ones.
        delay = '9000' if hub_port in ['2.3', '2.4'] else '1000'
        extra = ['--power-on-delay', delay] + (['--wrong-crc'] if hub_port in FAILING_HUB_PORTS else [])
        sims.append(start_sim(args.sim, path, os.path.join(work, 'slot-%s.log' % hub_port), extra))
    tool = Tool(args.flash, ['--watch', '--port', os.path.join(slots, '*'), '--serve', '127.0.0.1:0', '--wait', '60',
                             firmware])
    tools.append(tool)
    url = tool.url()
    # The viewport itself 1920x1080 (a window of that size has less room for the page).
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': 1920, 'height': 1080, 'deviceScaleFactor': 1, 'mobile': False})
    driver.get(url)
    ended = ['done', 'failed']
    await_condition(lambda: len([t for t in tiles(driver) if t['state'] in ended]) >= 6, 120,
                    'six of the eight tiles to end')
    # The failures table comes with the shift's event, which follows the slot's (on a busy
    # machine, by more than the pause before the screenshot).
    await_condition(lambda: driver.execute_script("return document.querySelectorAll('#failures tr').length") ==
                    len(FAILING_HUB_PORTS), 30, 'both failures in the table')
    try:
        await_condition(lambda: any(t['state'] == 'programming' for t in tiles(driver)), 20, 'a tile programming')
    except AssertionError:
        print('note: no tile was programming for the screenshot')
    time.sleep(0.5)
    driver.save_screenshot(screenshot)
    layout = driver.execute_script("""
      const box = (node) => { const r = node.getBoundingClientRect();
                              return {top: r.top, bottom: r.bottom, left: r.left, right: r.right}; };
      return {width: window.innerWidth, height: window.innerHeight,
              scrollWidth: document.documentElement.scrollWidth,
              scrollHeight: document.documentElement.scrollHeight,
              tiles: [...document.querySelectorAll('.tile')].map((t) => ({
                port: t.dataset.port, box: box(t), name: t.querySelector('.name').textContent,
                nameBox: box(t.querySelector('.name')), usbBox: box(t.querySelector('.usb')),
                usb: t.querySelector('.usb').textContent, full: t.querySelector('.port').textContent,
                sizes: ['.name', '.phase', '.detail', '.result', '.port'].map(
                    (s) => parseFloat(getComputedStyle(t.querySelector(s)).fontSize))})),
              failures: box(document.getElementById('failures-section')),
              rows: [...document.querySelectorAll('#failures tr')].map((r) => box(r)),
              yieldText: document.querySelector('[data-counter="first_pass_yield"]').textContent,
              yieldNote: document.getElementById('yield-note').hidden ? ''
                         : document.getElementById('yield-note').textContent};""")
    check((layout['width'], layout['height']) == (1920, 1080), 'the viewport is %dx%d' % (layout['width'],
                                                                                          layout['height']))
    check(len(layout['tiles']) == 8, '%d tiles' % len(layout['tiles']))
    inside = lambda b: b['top'] >= 0 and b['left'] >= 0 and b['bottom'] <= layout['height'] and \
        b['right'] <= layout['width']
    for tile in layout['tiles']:
        check(inside(tile['box']), 'the tile of %s is outside the screen: %r' % (tile['port'], tile['box']))
        check(tile['name'] == names.get(tile['port']), 'the tile of %s is named %r' % (tile['port'], tile['name']))
        check(tile['full'] == tile['port'], 'the full path shows as %r' % tile['full'])
        check(tile['usb'] == 'no USB serial', 'the serial shows as %r' % tile['usb'])
        check(tile['usbBox']['left'] >= tile['nameBox']['right'] and tile['usbBox']['top'] < tile['nameBox']['bottom'],
              'the serial is not beside the name: %r %r' % (tile['nameBox'], tile['usbBox']))
        check(all(size >= 32 for size in tile['sizes'][:4]), 'tile text smaller than 32 px: %r' % tile['sizes'])
        check(tile['sizes'][4] < tile['sizes'][0], 'the full path is not small: %r' % tile['sizes'])
    check(inside(layout['failures']), 'the failures table is outside the screen: %r' % layout['failures'])
    check(len(layout['rows']) == len(FAILING_HUB_PORTS) and
          all(row['bottom'] <= layout['failures']['bottom'] for row in layout['rows']),
          'failure rows %r in %r' % (layout['rows'], layout['failures']))
    check(layout['scrollWidth'] <= layout['width'] and layout['scrollHeight'] <= layout['height'],
          'the page scrolls: %dx%d' % (layout['scrollWidth'], layout['scrollHeight']))
    # The simulated devices have no USB serial: no unit to count, and the page says so.
    check(layout['yieldText'] == '-' and 'without a USB serial' in layout['yieldNote'],
          'yield %r, note %r' % (layout['yieldText'], layout['yieldNote']))
    tool.process.send_signal(signal.SIGINT)
    tool.process.wait(timeout=60)


def few_descriptors(args, work, firmware, tools):
    """A watch allowed 48 descriptors, and 200 connections that send nothing: running out counts as
    the idle group full, its oldest go, and a real request is still answered. (At once, in fact; 10 s
    are allowed for a loaded machine, while a server that only retries its accept waits far longer.)"""
    empty = os.path.join(work, 'few-descriptors')
    os.mkdir(empty)
    limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (48, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    tool = Tool(args.flash, ['--watch', '--port', os.path.join(empty, '*'), '--serve', '127.0.0.1:0', firmware],
                preexec_fn=limit)
    tools.append(tool)
    host, port = re.match(r'http://([\d.]+):(\d+)/', tool.url()).groups()
    idle = []
    for _ in range(200):
        connection = socket.socket()
        connection.setblocking(False)
        try:
            connection.connect((host, int(port)))
        except BlockingIOError:
            pass
        idle.append(connection)
    time.sleep(0.5)
    started = time.monotonic()
    answer = ''
    try:
        with socket.create_connection((host, int(port)), timeout=10) as connection:
            connection.sendall(b'GET /api/status HTTP/1.1\r\n\r\n')
            received = b''
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                received += chunk
            answer = received.decode(errors='replace')
    except OSError as error:
        answer = 'no answer: %s' % error
    print('GET /api/status with 48 descriptors and 200 idle connections: %.0f ms' %
          ((time.monotonic() - started) * 1000))
    check(answer.startswith('HTTP/1.1 200 OK') and answer.endswith('}\n'), 'out of descriptors: %r' % answer[:80])
    for connection in idle:
        connection.close()
    check(tool.interrupt() == 0, 'the watch with few descriptors did not end with 0')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--flash', required=True)
    parser.add_argument('--sim', required=True)
    parser.add_argument('--screenshot', required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix='vxt7-dashboard-')
    ports = os.path.join(work, 'ports')
    os.mkdir(ports)
    firmware = os.path.join(work, 'fw.bin')
    with open(firmware, 'wb') as out:
        # A fixed image: the same CRCs, so the same frames on the line, in every run.
        out.write(random.Random(17).randbytes(300 * 1024))
    records_path = os.path.join(work, 'records.jsonl')
    db_path = os.path.join(work, 'records.db')
    os.environ['XDG_STATE_HOME'] = os.path.join(work, 'state')  # the records' spool, this test's own
    sims = []
    tools = []
    driver = None
    try:
        # Without --serve: no network socket at all.
        quiet = Tool(args.flash, ['--watch', '--port', os.path.join(work, 'none', '*'), firmware])
        await_condition(lambda: any(line.startswith('watching ') for line in quiet.lines), 10, 'the watch')
        check(no_network_socket(quiet.process.pid), 'a watch without --serve holds a network socket')
        check(not maps_dashboard(quiet.process.pid), 'a watch without --serve loaded the dashboard')
        check(quiet.interrupt() == 0, 'the quiet watch did not end with 0')

        # Usage: a bad --serve value is exit 2, a port in use exit 3, before any device is touched.
        holder = socket.socket()
        holder.bind(('127.0.0.1', 0))
        holder.listen(1)
        busy_port = holder.getsockname()[1]
        untouched = start_sim(args.sim, os.path.join(work, 'untouched'), os.path.join(work, 'untouched.log'),
                              ['--no-pacing'])
        sims.append(untouched)
        for serve, code in [('fw.bin', 2), ('localhost:8080', 2), ('127.0.0.1', 2), ('127.0.0.1:99999', 2),
                            ('[::1:0', 2), ('127.0.0.1:%d' % busy_port, 3)]:
            result = subprocess.run([args.flash, '--port', os.path.join(work, 'untouched'), '--wait', '1',
                                     '--serve', serve, firmware], capture_output=True, text=True, timeout=30)
            check(result.returncode == code, '--serve %s: exit %d, not %d: %s' % (serve, result.returncode, code,
                                                                                  result.stderr))
        # An empty value is no "no dashboard", and an IPv4-mapped address is no IPv6 one: both are
        # usage errors with their reason, in a run of one port, a station run and a watch alike.
        for serve, says in [('', 'must be ADDRESS:PORT'), ('[::ffff:127.0.0.1]:0', 'give it as IPv4 (a.b.c.d:PORT)')]:
            for run in [['--port', os.path.join(work, 'untouched')],
                        ['--port', os.path.join(work, 'untouched'), '--port', os.path.join(work, 'untouched-2')],
                        ['--watch', '--port', os.path.join(work, 'none', '*')]]:
                try:
                    result = subprocess.run([args.flash] + run + ['--wait', '1', '--serve', serve, firmware],
                                            capture_output=True, text=True, timeout=30)
                    check(result.returncode == 2 and says in result.stderr,
                          '--serve %r, %s: exit %d: %s' % (serve, run[0], result.returncode, result.stderr))
                except subprocess.TimeoutExpired:
                    check(False, '--serve %r, %s: still running after 30 s' % (serve, run[0]))
        holder.close()
        # The dashboard's library missing or broken beside a copy of the program: --serve and serve
        # say so (exit 2), before any device is touched; the rest of the program does not need it.
        for name, content in [('missing', None), ('broken', b'not a shared object\n')]:
            program = os.path.join(work, name, 'bin', 'vxt7-flash')
            os.makedirs(os.path.dirname(program))
            shutil.copy(args.flash, program)
            if content is not None:
                library = os.path.join(work, name, 'lib', 'vxt7-flash', DASHBOARD_LIBRARY)
                os.makedirs(os.path.dirname(library))
                with open(library, 'wb') as out:
                    out.write(content)
            for command in [['--port', os.path.join(work, 'untouched'), '--wait', '1', '--serve', '127.0.0.1:0',
                             firmware], ['serve', '--db', db_path, '127.0.0.1:0']]:
                result = subprocess.run([program] + command, capture_output=True, text=True, timeout=30)
                check(result.returncode == 2 and "needs the dashboard's library" in result.stderr and
                      'Reinstall vxt7-flash' in result.stderr,
                      '%s library, %s: exit %d: %s' % (name, command[0], result.returncode, result.stderr))
            check(subprocess.run([program, '--version'], capture_output=True).returncode == 0,
                  '--version beside a %s dashboard library' % name)
        untouched.send_signal(signal.SIGTERM)
        untouched.wait(timeout=10)
        with open(os.path.join(work, 'untouched.log')) as log:
            summary = [line for line in log if 'summary:' in line]
        check(summary and 'summary: requests 0 ' in summary[-1], 'a refused --serve touched the device: %r' % summary)

        # The watch with its dashboard, the page open before any device appears.
        tool = Tool(args.flash, ['--watch', '--port', os.path.join(ports, '*'), '--serve', '127.0.0.1:0',
                                 '--json', records_path, '--db', db_path, '--station', 'line-1', '--wait', '30',
                                 firmware])
        tools.append(tool)
        url = tool.url()
        host, port = re.match(r'http://([\d.]+):(\d+)/', url).groups()
        port = int(port)
        check(maps_dashboard(tool.process.pid), 'a watch with --serve has not loaded the dashboard')
        driver = browser(os.path.join(work, 'profile'))
        driver.get(url)
        driver.execute_script(RECORD_STATES)
        await_condition(lambda: driver.execute_script("return document.getElementById('banner').hidden"), 10,
                        'the first snapshot')

        for name, extra in [('a-fixture', []), ('b-fixture', []), (HOSTILE, ['--wrong-crc'])]:
            sims.append(start_sim(args.sim, os.path.join(ports, name), os.path.join(work, name.replace('/', '_')
                                                                                      + '.log'),
                                  ['--power-on-delay', '1500'] + extra))
        expected = {os.path.join(ports, 'a-fixture'): 'done', os.path.join(ports, 'b-fixture'): 'done',
                    os.path.join(ports, HOSTILE): 'failed'}
        await_condition(lambda: sorted((t['port'], t['state']) for t in tiles(driver)) == sorted(expected.items()),
                        120, 'the three tiles to end')
        time.sleep(0.3)  # the shift's change follows the slot's

        history = driver.execute_script('return window.__states')
        for port_path, final in expected.items():
            seen = [state for port_name, state in history if port_name == port_path]
            collapsed = [state for i, state in enumerate(seen) if i == 0 or seen[i - 1] != state]
            check(collapsed[:1] == ['waiting'] and 'programming' in collapsed and collapsed[-1] == final and
                  collapsed.index('programming') < len(collapsed) - 1,
                  '%s went %r' % (port_path, collapsed))
        # While programming: percent, rate and time left from the update's block events, in the
        # page's units (the paced line carries at most about 82 KiB/s).
        details = driver.execute_script('return window.__details')
        for port_path in expected:
            figures = [re.fullmatch(r'(\d+) %  (\d+) KiB/s  (\d+):(\d\d) left', text)
                       for port_name, text in details if port_name == port_path]
            figures = [tuple(int(g) for g in m.groups()) for m in figures if m]
            check(figures, '%s showed no progress figures: %r' % (port_path, details[-5:]))
            percents = [f[0] for f in figures]
            check(percents == sorted(percents) and all(0 <= p <= 100 for p in percents),
                  '%s percents %r' % (port_path, percents))
            check(all(0 < f[1] <= 90 for f in figures), '%s rates %r' % (port_path, [f[1] for f in figures]))
            image_kib = 19 * 16  # the image, extended to whole blocks
            check(all(f[2] * 60 + f[3] <= (100 - f[0]) / 100 * image_kib / f[1] + 2 for f in figures),
                  '%s times left %r' % (port_path, figures))
        shown = {t['port']: t for t in tiles(driver)}
        hostile = shown[os.path.join(ports, HOSTILE)]
        check(hostile['shown'] == os.path.join(ports, HOSTILE), 'the hostile port shows as %r' % hostile['shown'])
        check('the CRC differs' in hostile['message'], 'the failed tile says %r' % hostile['message'])
        check(driver.execute_script("return document.querySelectorAll('img').length") == 0,
              'a port name became an element')
        check(driver.execute_script('return window.__alerts') == [], 'an alert fired')
        try:
            driver.switch_to.alert
            check(False, 'an alert is open')
        except NoAlertPresentException:
            pass
        sizes = driver.execute_script(
            "const t = document.querySelector('.tile'); return ['.name', '.phase', '.detail', '.result'].map("
            "s => parseFloat(getComputedStyle(t.querySelector(s)).fontSize));")
        check(all(size >= 32 for size in sizes), 'tile text smaller than 32 px: %r' % sizes)

        with open(records_path) as records_file:
            records = [json.loads(line) for line in records_file]
        check(len(records) == 3, '%d records' % len(records))
        done_seconds = [r['seconds']['total'] for r in records if r['result'] == 'done']
        status_code, headers, body = get(url + 'api/status')
        status = json.loads(body)
        check(headers['Content-Type'] == 'application/json', 'status type %s' % headers['Content-Type'])
        check(status['done'] == 2 and status['failed'] == {'crc_mismatch': 1} and status['interrupted'] == 0,
              'status counters %r' % status)
        check(abs(status['median_seconds'] - statistics.median(done_seconds)) < 1e-9,
              'median %r vs records %r' % (status['median_seconds'], done_seconds))
        # As stats counts it: the simulated devices have no USB serial, so there is no unit.
        check(status['first_pass_yield'] is None and status['without_serial'] == 3,
              'yield %r, without serial %r' % (status['first_pass_yield'], status.get('without_serial')))
        check({s['port']: s['result'] for s in status['slots']} == {r['port']: r['result'] for r in records},
              'slots %r' % status['slots'])
        check([f['port'] for f in status['failures']] == [os.path.join(ports, HOSTILE)], 'failures %r'
              % status['failures'])
        page = counters(driver)
        check(page['done'] == '2' and page['failed'] == '1' and page['interrupted'] == '0',
              'page counters %r' % page)
        check(page['first_pass_yield'] == '', 'page yield %r' % page)
        note = driver.execute_script("const n = document.getElementById('yield-note'); return n.hidden ? '' :"
                                     " n.textContent")
        check(note == '3 updates without a USB serial', 'the yield note %r' % note)
        check(abs(float(page['median_seconds']) - statistics.median(done_seconds)) < 1e-9, 'page median %r' % page)
        check(float(page['per_hour']) > 0, 'page per hour %r' % page)
        failure_rows = driver.execute_script(
            "return [...document.querySelectorAll('#failures tr')].map(r => r.children[1].textContent)")
        check(failure_rows == [os.path.join(ports, HOSTILE)], 'failure rows %r' % failure_rows)

        metrics = get(url + 'metrics')[2]
        for line in ['vxt7_updates_total{result="done"} 2', 'vxt7_updates_total{result="crc_mismatch"} 1',
                     'vxt7_update_seconds_count 3', 'vxt7_slots{phase="idle"} 3']:
            check(line + '\n' in metrics, 'metrics lack %s' % line)
        total = sum(r['seconds']['total'] for r in records)
        summed = float(re.search(r'^vxt7_update_seconds_sum (\S+)$', metrics, re.M).group(1))
        check(abs(summed - total) < 0.01, 'seconds sum %r vs records %r' % (summed, total))

        # --watch --serve --db: history and stats search the records once they are in the database.
        with open(firmware, 'rb') as image:
            sha = hashlib.sha256(image.read()).hexdigest()
        ids = sorted(r['id'] for r in records)
        await_condition(lambda: sorted(r['id'] for r in json.loads(get(url + 'api/history?firmware=' + sha[:8])[2])
                                       ['records']) == ids, 20, 'the records in the database')
        stats = json.loads(get(url + 'api/stats?by=station&firmware=' + sha.upper())[2])
        check([(g['group'], g['updates'], g['done'], g['failed']) for g in stats['groups']] ==
              [('line-1', 3, 2, {'crc_mismatch': 1})], 'stats %r' % stats)
        check(json.loads(get(url + 'api/history?serial=nobody')[2])['records'] == [], 'a serial nobody has')
        for query in ['firmware=' + sha[:7], 'firmware=' + sha[:8] + 'x', 'serial=a&firmware=' + sha[:8], 'port=x']:
            answer = raw_request(host, port, b'GET /api/history?' + query.encode() + b' HTTP/1.1\r\n\r\n')
            check(answer.startswith('HTTP/1.1 400 '), '%s: %r' % (query, answer[:60]))

        # Routes, methods and bounds on the real binary.
        for request, status_line in [
                (b'GET /nothing HTTP/1.1\r\n\r\n', '404'), (b'GET /history HTTP/1.1\r\n\r\n', '200'),
                (b'GET /stats HTTP/1.1\r\n\r\n', '200'), (b'POST /api/status HTTP/1.1\r\nContent-Length: 9\r\n\r\n',
                                                          '405'),
                (b'DELETE / HTTP/1.1\r\n\r\n', '405'), (b'GET /' + b'a' * 9000 + b' HTTP/1.1\r\n\r\n', '414'),
                (b'GET / HTTP/1.1\r\nX: ' + b'v' * 9000 + b'\r\n\r\n', '431'),
                (b'GET / HTTP/1.1\r\n' + b''.join(b'X-%d: 1\r\n' % i for i in range(65)) + b'\r\n', '431')]:
            answer = raw_request(host, port, request)
            check(answer.split('\r\n')[0].split(' ')[1:2] == [status_line],
                  '%r...: %r' % (request[:30], answer[:80]))
            if status_line == '405':
                check('\r\nAllow: GET, HEAD\r\n' in answer, '405 without Allow')

        # The server goes: the page says so, and comes back by itself when it returns.
        check(tool.interrupt() == 8, 'the watch with a failure did not end with 8')
        await_condition(lambda: driver.execute_script(
            "const b = document.getElementById('banner'); return !b.hidden && b.textContent;") ==
            'connection lost, reconnecting', 10, 'the banner')
        empty = os.path.join(work, 'empty')
        os.mkdir(empty)
        again = Tool(args.flash, ['--watch', '--port', os.path.join(empty, '*'), '--serve', '%s:%d' % (host, port),
                                  firmware])
        tools.append(again)
        again.url()
        for request in [b'GET /history HTTP/1.1\r\n\r\n', b'GET /api/stats HTTP/1.1\r\n\r\n']:
            answer = raw_request(host, port, request)
            check(answer.startswith('HTTP/1.1 404 '), 'without --db %r: %r' % (request, answer[:60]))
        await_condition(lambda: driver.execute_script(
            "return document.getElementById('banner').hidden && document.querySelectorAll('.tile').length === 0"),
            15, 'the reconnect to the new server')

        # A slot's second update: the age beside the phase is the time since the last update ended,
        # so it shows while the slot is idle, never beside "programming".
        again_port = os.path.join(empty, 'c-fixture')
        age_of = ("const t = [...document.querySelectorAll('.tile')].find(t => t.dataset.port === arguments[0]);"
                  " return t ? [t.dataset.state, t.querySelector('.age').textContent] : ['', ''];")
        first = start_sim(args.sim, again_port, os.path.join(work, 'c-first.log'), ['--no-pacing'])
        sims.append(first)
        await_condition(lambda: driver.execute_script(age_of, again_port)[0] == 'done', 30, 'the first update')
        first.send_signal(signal.SIGTERM)
        first.wait(timeout=10)
        await_condition(lambda: driver.execute_script(age_of, again_port)[0] == 'gone', 10, 'the unplugged slot')
        sims.append(start_sim(args.sim, again_port, os.path.join(work, 'c-again.log'),
                              ['--power-on-delay', '500', '--program-ms', '150']))
        await_condition(lambda: driver.execute_script(age_of, again_port)[0] == 'programming', 30,
                        'the second update programming')
        shown_age = driver.execute_script(age_of, again_port)
        check(shown_age[1] == '', 'a programming tile shows an age: %r' % shown_age)
        await_condition(lambda: driver.execute_script(age_of, again_port)[0] == 'done', 60, 'the second update')
        await_condition(lambda: re.fullmatch(r'\d+ s ago', driver.execute_script(age_of, again_port)[1]), 5,
                        'the age of the idle tile')

        # Every stream place taken: the 65th gets 503, and a page refused retries until a place frees.
        driver.get('about:blank')
        streams = [open_stream(host, port) for _ in range(64)]
        check(all(text.startswith('HTTP/1.1 200 OK') for _, text in streams), 'a stream was refused early')
        refused = raw_request(host, port, b'GET /events HTTP/1.1\r\n\r\n')
        check(refused.startswith('HTTP/1.1 503'), 'the 65th stream: %r' % refused[:60])
        check(raw_request(host, port, b'HEAD /events HTTP/1.1\r\n\r\n').startswith('HTTP/1.1 503'),
              'HEAD on a full stream')
        driver.get(url)
        await_condition(lambda: driver.execute_script("return !document.getElementById('banner').hidden"), 10,
                        'the banner after a refusal')
        streams.pop()[0].close()
        await_condition(lambda: driver.execute_script("return document.getElementById('banner').hidden"), 15,
                        'the retry after a refusal')
        for connection, _ in streams:
            connection.close()
        started = time.monotonic()
        check(again.interrupt() == 0, 'the empty watch did not end with 0')
        print('watch with 64 streams ended in %.0f ms after SIGINT' % ((time.monotonic() - started) * 1000))

        # serve --db: the database alone. No tiles; per station its last record and counters, the
        # failures, history and stats, every string from a record shown as text.
        served = Tool(args.flash, ['serve', '--db', db_path, '127.0.0.1:0'])
        tools.append(served)
        served_url = served.url()
        status = json.loads(get(served_url + 'api/status')[2])
        check('slots' not in status and status['done'] == 2 and status['failed'] == {'crc_mismatch': 1} and
              status['interrupted'] == 0 and status['records'] is True, 'serve status %r' % status)
        check([(st['station'], st['updates'], st['done'], st['failed']) for st in status['stations']] ==
              [('line-1', 3, 2, 1)], 'serve stations %r' % status['stations'])
        newest = max(records, key=lambda r: (r['started'], r['id']))
        check(status['stations'][0]['last']['port'] == newest['port'], 'last record %r' % status['stations'])
        check([f['port'] for f in status['failures']] == [os.path.join(ports, HOSTILE)] and
              'the CRC differs' in status['failures'][0]['message'], 'serve failures %r' % status['failures'])
        metrics = get(served_url + 'metrics')[2]
        check('vxt7_updates_total{result="done"} 2\n' in metrics and 'vxt7_update_seconds_count 3\n' in metrics
              and 'vxt7_slots' not in metrics, 'serve metrics %r' % metrics[:300])
        summed = float(re.search(r'^vxt7_update_seconds_sum (\S+)$', metrics, re.M).group(1))
        check(abs(summed - total) < 0.01, 'serve seconds sum %r vs records %r' % (summed, total))
        driver.get(served_url)
        driver.execute_script(RECORD_STATES)
        await_condition(lambda: driver.execute_script("return document.querySelectorAll('#stations tr').length"),
                        10, 'the stations table')
        page = counters(driver)
        check(page['done'] == '2' and page['failed'] == '1', 'serve page counters %r' % page)
        check(driver.execute_script("return document.querySelectorAll('.tile').length") == 0, 'tiles from a database')
        shown = driver.execute_script(
            "return [...document.querySelectorAll('#failures tr')].map(r => r.children[1].textContent)")
        check(shown == [os.path.join(ports, HOSTILE)], 'serve failure rows %r' % shown)
        check(not driver.execute_script("return document.getElementById('records-links').hidden"), 'no links')
        # The plant's view over its window, not a station's shift; each station's median and last message.
        wording = driver.execute_script("return [document.getElementById('title').textContent, document.title,"
                                        " document.getElementById('window-label').textContent]")
        check(wording == ['VXT7 plant view', 'VXT7 plant view', 'window from'], 'serve wording %r' % wording)
        station_row = driver.execute_script(
            "return [...document.querySelectorAll('#stations tr')[0].children].map(c => c.textContent)")
        heads = driver.execute_script(
            "return [...document.querySelectorAll('#stations-section th')].map(c => c.textContent)")
        median = statistics.median_low(done_seconds)  # stats' nearest rank
        check(heads[-2:] == ['median time', 'last message'] and len(station_row) == len(heads) and
              station_row[-2] == '%.1f s' % status['stations'][0]['median_seconds'] and
              station_row[-1] == status['stations'][0]['last']['message'],
              'stations table %r / %r' % (heads, station_row))
        check(status['stations'][0]['median_seconds'] is not None and
              abs(status['stations'][0]['median_seconds'] - median) < 1e-9,
              'station median %r vs records %r' % (status['stations'][0]['median_seconds'], done_seconds))
        driver.get(served_url + 'history?firmware=' + sha[:8])
        await_condition(lambda: driver.execute_script("return document.body.dataset.loaded === 'yes'"), 10,
                        'the history page')
        ports_shown = driver.execute_script(
            "return [...document.querySelectorAll('#rows tr')].map(r => r.children[2].textContent)")
        check(sorted(ports_shown) == sorted(r['port'] for r in records), 'history rows %r' % ports_shown)
        check(driver.execute_script("return document.querySelectorAll('img').length") == 0, 'history made markup')
        driver.get(served_url + 'stats?by=station&firmware=' + sha[:12])
        await_condition(lambda: driver.execute_script("return document.body.dataset.loaded === 'yes'"), 10,
                        'the stats page')
        groups = driver.execute_script(
            "return [...document.querySelectorAll('#rows tr')].map(r => [r.children[0].textContent,"
            " r.children[1].textContent])")
        check(groups == [['line-1', '3']], 'stats rows %r' % groups)
        driver.get(served_url + 'history?firmware=' + sha[:7])
        await_condition(lambda: not driver.execute_script("return document.getElementById('error').hidden"), 10,
                        'the refusal of a short prefix')
        check('8 to 64 hex digits' in driver.execute_script("return document.getElementById('error').textContent"),
              'the short prefix\'s message')
        check(driver.execute_script("return document.querySelectorAll('img').length") == 0 and
              driver.execute_script('return window.__alerts || []') == [], 'a record string became markup')
        check(served.interrupt() == 0, 'serve did not end with 0 after SIGINT')

        few_descriptors(args, work, firmware, tools)
        eight_slots(args, work, driver, firmware, sims, tools, args.screenshot)
    finally:
        if driver:
            driver.quit()
        for tool in tools:
            if tool.process.poll() is None:
                tool.process.kill()
        for sim in sims:
            if sim.poll() is None:
                sim.send_signal(signal.SIGTERM)
                sim.wait(timeout=10)
    if FAILURES:
        print('%d failures; files kept in %s' % (len(FAILURES), work))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print('dashboard browser test passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
