'''Headless Chromium driven over the W3C WebDriver protocol (chromedriver), with urllib only:
start, open a page, find elements, click them, read their text, run a line of script.

    with Browser(tmp_path) as browser:
        browser.open('http://127.0.0.1:8000/panel.html#k=...')
        browser.find('[data-mode="on"]').click()
'''

import base64
import json
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

from kelo_harness import spawn, stop_child, wait_until

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = shutil.which('chromedriver') or '/usr/bin/chromedriver'
# The key W3C WebDriver gives an element reference under.
ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'


def missing():
    '''Why the browser can't run here, or None when it can.'''
    if not Path(CHROMIUM).exists():
        return f'{CHROMIUM} is not installed (Debian package chromium)'
    if not Path(CHROMEDRIVER).exists():
        return 'chromedriver is not installed (Debian package chromium-driver)'
    return None


def free_port():
    with socket.socket() as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


class WebDriverError(RuntimeError):
    pass


class Element:
    def __init__(self, browser, reference):
        self.browser = browser
        self.reference = reference

    def _call(self, method, suffix, body=None):
        return self.browser.call(method, f'/element/{self.reference}{suffix}', body)

    def click(self):
        self._call('POST', '/click', {})

    @property
    def text(self):
        '''The text as shown (empty while hidden).'''
        return self._call('GET', '/text')

    def attribute(self, name):
        return self._call('GET', f'/attribute/{name}')


class Browser:
    '''One chromedriver and one headless Chromium session, both ended by close().'''

    def __init__(self, folder, timeout=60.0):
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.base = f'http://127.0.0.1:{self.port}'
        self.log_path = folder / 'chromedriver.log'
        with open(self.log_path, 'wb') as log:
            self.driver = spawn([CHROMEDRIVER, f'--port={self.port}'], stdout=log,
                                stderr=subprocess.STDOUT)
        self.session = None
        try:
            if not wait_until(self._driver_ready, timeout=timeout, interval=0.1):
                raise WebDriverError('chromedriver did not start:\n' + self.log_path.read_text())
            options = {'binary': CHROMIUM,
                       'args': ['--headless=new', '--no-sandbox', '--disable-gpu',
                                '--disable-dev-shm-usage', '--no-first-run',
                                f'--user-data-dir={folder / "profile"}']}
            created = self._request('POST', '/session', {'capabilities': {'alwaysMatch': {
                'browserName': 'chrome', 'goog:chromeOptions': options,
                'goog:loggingPrefs': {'browser': 'ALL'}}}}, timeout=timeout)
            self.session = created['sessionId']
        except Exception:
            self.close()
            raise

    def _driver_ready(self):
        if self.driver.poll() is not None:
            raise WebDriverError('chromedriver ended:\n' + self.log_path.read_text())
        try:
            return self._request('GET', '/status', timeout=2)['ready']
        except (OSError, WebDriverError):
            return False

    def _request(self, method, path, body=None, timeout=30.0):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                answer = json.loads(response.read() or b'null')
        except urllib.error.HTTPError as error:
            answer = json.loads(error.read() or b'null')
            value = (answer or {}).get('value') or {}
            raise WebDriverError(f'{method} {path}: {value.get("error")}: '
                                 f'{value.get("message")}') from None
        return answer['value']

    def call(self, method, path, body=None, timeout=30.0):
        '''A command of this session, e.g. call("GET", "/url").'''
        return self._request(method, f'/session/{self.session}{path}', body, timeout)

    def open(self, url):
        self.call('POST', '/url', {'url': url})

    @property
    def url(self):
        return self.call('GET', '/url')

    def script(self, source, *arguments):
        '''Runs `source` as a function body in the page and returns what it returns.'''
        return self.call('POST', '/execute/sync', {'script': source, 'args': list(arguments)})

    def find_all(self, selector):
        found = self.call('POST', '/elements', {'using': 'css selector', 'value': selector})
        return [Element(self, item[ELEMENT]) for item in found]

    def find(self, selector, timeout=10.0):
        '''The first element matching `selector`, waiting up to `timeout` for one.'''
        found = wait_until(lambda: self.find_all(selector), timeout=timeout, interval=0.1)
        if not found:
            raise WebDriverError(f'no element {selector}')
        return found[0]

    def text(self, selector):
        '''The text content of the first match (also while hidden), or None without one.'''
        return self.script('const e = document.querySelector(arguments[0]);'
                           'return e ? e.textContent : null;', selector)

    def wait_for_text(self, selector, condition, timeout=30.0):
        '''Waits until the text of `selector` meets `condition`; returns the last text seen.'''
        last = [None]

        def met():
            last[0] = self.text(selector)
            return last[0] is not None and condition(last[0])
        wait_until(met, timeout=timeout, interval=0.1)
        return last[0]

    def cdp(self, command, params=None):
        '''A Chrome DevTools command through chromedriver, e.g. cdp("Emulation.…", {...}).'''
        return self.call('POST', '/goog/cdp/execute', {'cmd': command, 'params': params or {}})

    def emulate_phone(self, width, height, dark):
        '''A phone's viewport of `width` by `height` CSS pixels, in the dark or light scheme, for
        this tab until reset_emulation().'''
        self.cdp('Emulation.setDeviceMetricsOverride',
                 {'width': width, 'height': height, 'deviceScaleFactor': 2, 'mobile': True})
        self.cdp('Emulation.setEmulatedMedia', {'features': [
            {'name': 'prefers-color-scheme', 'value': 'dark' if dark else 'light'}]})

    def reset_emulation(self):
        self.cdp('Emulation.clearDeviceMetricsOverride')
        self.cdp('Emulation.setEmulatedMedia', {'features': []})

    def screenshot(self, path):
        '''Saves the whole page, also what lies below the fold, as a PNG at `path`.'''
        size = self.script('return [document.documentElement.clientWidth, '
                           'document.documentElement.scrollHeight]')
        shot = self.cdp('Page.captureScreenshot', {
            'format': 'png', 'captureBeyondViewport': True,
            'clip': {'x': 0, 'y': 0, 'width': size[0], 'height': size[1], 'scale': 1}})
        Path(path).write_bytes(base64.b64decode(shot['data']))

    def console(self):
        '''The page's console messages since the last call.'''
        return [entry['message'] for entry in self.call('POST', '/se/log', {'type': 'browser'})]

    def close(self):
        if self.session is not None:
            try:
                self.call('DELETE', '', timeout=30)
            except (OSError, WebDriverError):
                pass
            self.session = None
        stop_child(self.driver)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
