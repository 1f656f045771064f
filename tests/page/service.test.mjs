import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { APP_VERSION, KEY, launchBrowser, openPage, savedConfig, startServer } from './harness.mjs'

let server
let chrome
before(async () => {
  server = await startServer()
  chrome = await launchBrowser()
})
after(async () => {
  await chrome?.close()
  await server?.close()
})

const TS = '2025-05-01T10:00:03+00:00'

/** The page with fields filled but nothing started. */
async function openStopped(responses = {}) {
  return openPage(chrome.browser, server, {
    responses: { get_config: { value: { ...savedConfig(server.origin), printerMappings: {} } }, ...responses },
  })
}

async function start(p) {
  await p.page.getByTestId('start-service').click()
  await p.waitForCalls('update_tray_status', (await p.calls('set_polling_status')).length)
}

/** How a status line looks: its tone, its icon and its colour as drawn. */
async function lineLook(p, testId) {
  return p.page.getByTestId(testId).evaluate((line) => ({
    tone: line.dataset.tone,
    icon: line.querySelector('.material-icons').textContent.trim(),
    color: getComputedStyle(line).color,
  }))
}

const STORE_REFUSED = 'Object does not exist at path “/org/freedesktop/secrets/collection/login”'

function job(id, status, payload, extra = {}) {
  return { job_id: id, status, payload, printer_name: 'POS80', ...extra }
}

describe('print service', () => {
  test('start and stop report the state and drive the poll timer', async () => {
    const p = await openStopped()
    const before = (await p.commands()).length
    await start(p)
    assert.deepEqual((await p.commands()).slice(before), [
      'save_config',
      'get_latest_logs',
      'set_polling_status',
      'update_tray_status',
    ])
    assert.equal(await p.text('status-message'), '✅ Configuration saved successfully!')
    assert.equal(await p.text('poll-status-message'), '🔄 Starting print service...')
    assert.equal(await p.text('service-pill-text'), 'Print Service Active')
    // Nothing animates without end: the window may be shown, idle, all day.
    const endless = await p.page.evaluate(() =>
      document.getAnimations().filter((a) => a.effect?.getTiming().iterations === Infinity).map((a) => a.animationName),
    )
    assert.deepEqual(endless, [])
    assert.equal(await p.visible('stop-service'), true)
    assert.equal(await p.page.getByTestId('minimize-to-tray').getAttribute('title'), 'Minimize to System Tray')

    await p.advance(2999)
    assert.equal((await p.calls('poll_print_jobs')).length, 0)
    await p.advance(1)
    await p.waitForCalls('poll_print_jobs', 1)
    await p.advance(6000)
    const polls = await p.waitForCalls('poll_print_jobs', 3)
    assert.deepEqual(polls[0].args, { domainUrl: server.origin, key: KEY })

    await p.page.getByTestId('minimize-to-tray').click()
    await p.waitForCalls('minimize_to_tray', 1)

    await p.page.getByTestId('stop-service').click()
    await p.waitForCalls('update_tray_status', 2)
    assert.deepEqual((await p.calls('set_polling_status')).map((c) => c.args), [{ isActive: true }, { isActive: false }])
    assert.equal(await p.text('poll-status-message'), '⏹️ Print service stopped')
    assert.equal(await p.text('service-pill-text'), 'Disconnected')
    await p.advance(9000)
    assert.equal((await p.calls('poll_print_jobs')).length, 3)
    await p.close()
  })

  test('a start whose save fails stays stopped', async () => {
    const p = await openStopped({ save_config: { error: 'Permission denied (os error 13)' } })
    await p.page.getByTestId('start-service').click()
    const [status] = await p.waitForCalls('set_polling_status', 1)
    assert.deepEqual(status.args, { isActive: false })
    // The line names the cause, and reads as an error: red, with the error icon.
    assert.equal(
      await p.text('status-message'),
      '❌ Error saving configuration: Failed to save configuration: Permission denied (os error 13)',
    )
    assert.deepEqual(await lineLook(p, 'status-line'), { tone: 'error', icon: 'error', color: 'rgb(185, 28, 28)' })
    await p.screenshot('service-save-refused')
    assert.equal(await p.page.getByTestId('poll-status-message').count(), 0)
    await p.advance(6000)
    assert.equal((await p.calls('poll_print_jobs')).length, 0)
    assert.equal((await p.calls('update_tray_status')).length, 0)
    await p.close()
  })

  test('saves go one at a time: those asked for while one is out wait for it and go as one', async () => {
    const p = await openPage(chrome.browser, server, { responses: { save_config: { hold: true } } })
    await p.page.getByTestId('domain-input').fill(server.origin)
    await p.page.getByTestId('key-input').fill('secretkey-12')
    await p.advance(1000)
    const [first] = await p.waitForCalls('save_config', 1)
    // Typing on while the credential store still asks about the first save, then the start.
    for (const key of ['secretkey-123', 'secretkey-1234', KEY]) {
      await p.page.getByTestId('key-input').fill(key)
      await p.advance(1000)
    }
    await p.page.getByTestId('start-service').click()
    await p.advance(1000)
    assert.equal((await p.calls('save_config')).length, 1)
    // The store refuses: the waiting saves go as one, with the last key, and the start names the cause.
    await p.respond('save_config', { error: STORE_REFUSED })
    await p.settle(first.id, false, STORE_REFUSED)
    const calls = await p.waitForCalls('save_config', 2)
    assert.equal(calls[1].args.config.key, KEY)
    await p.waitFor(async () => (await p.page.getByTestId('status-message').count()) === 1, 'the start to end')
    assert.equal(
      await p.text('status-message'),
      `❌ Error saving configuration: Failed to save configuration: ${STORE_REFUSED}`,
    )
    assert.equal((await lineLook(p, 'status-line')).tone, 'error')
    // Five seconds on the page's clock later (every save timer long past) there was no third save.
    await p.advance(5000)
    assert.equal((await p.calls('save_config')).length, 2)
    assert.equal((await p.calls('poll_print_jobs')).length, 0)
    await p.close()
  })

  test('an auto-start whose save fails reports nothing', async () => {
    const p = await openPage(chrome.browser, server, {
      responses: { get_config: { value: savedConfig(server.origin) }, save_config: { value: { success: false } } },
    })
    assert.equal(
      await p.text('status-message'),
      '❌ Error auto-starting service: Failed to save configuration before auto-start: the program refused the save',
    )
    assert.equal((await lineLook(p, 'status-line')).tone, 'error')
    assert.equal((await p.calls('set_polling_status')).length, 0)
    await p.advance(6000)
    assert.equal((await p.calls('poll_print_jobs')).length, 0)
    await p.close()
  })

  test('poll replies set the status line and the recent jobs', async () => {
    const cases = [
      {
        name: 'summary',
        reply: {
          status: 200,
          message: 'Processed 4 jobs: 2 successful, 1 failed, 1 skipped',
          total_jobs: 4,
          successful_jobs: 2,
          failed_jobs: 1,
          skipped_jobs: 1,
          processed_jobs: [
            { job_id: 1, status: 'skipped', reason: 'Missing printer name' },
            job(2, 'done', 'first ticket', { payload_length: 12 }),
            job(3, 'failed', 'second ticket', { error: 'Print timed out after 30 seconds' }),
            job(4, 'done', 'third ticket', { payload_length: 12 }),
          ],
          timestamp: TS,
        },
        line: /^✅ Print completed! 2 job\(s\) processed - \d{1,2}:\d{2}:\d{2}/,
      },
      {
        name: 'only a failed job',
        reply: {
          status: 200,
          message: 'Processed 1 jobs: 0 successful, 1 failed, 0 skipped',
          successful_jobs: 0,
          processed_jobs: [job(9, 'failed', 'x', { error: 'e' })],
          timestamp: TS,
        },
        line: /^✅ Polling active - Last check: /,
      },
      { name: 'no jobs', reply: { status: 200, message: 'No jobs to process', timestamp: TS }, line: /^✅ Polling active - Last check: / },
      { name: '204', reply: { status: 204, message: 'No jobs pending', timestamp: TS }, line: /^⏳ No jobs pending - Last check: / },
      { name: '401', reply: { status: 401, body: 'Unauthorized', timestamp: TS }, line: /^❌ Poll error \(401\) - Last check: / },
    ]
    const p = await openStopped()
    await start(p)
    for (const [index, { name, reply, line }] of cases.entries()) {
      await p.respond('poll_print_jobs', { value: reply })
      await p.advance(3000)
      await p.waitForCalls('poll_print_jobs', index + 1)
      await p.waitFor(async () => line.test(await p.text('poll-status-message')), name)
      if (index === 0) {
        assert.deepEqual(await p.texts('job-content'), ['third ticket', 'second ticket', 'first ticket'])
        assert.deepEqual(await p.texts('job-place'), ['#1', '#2', '#3'])
        assert.deepEqual(await p.texts('job-mark'), ['✓', '✗', '✓'])
        assert.deepEqual(await p.texts('job-error'), ['Failed: Print timed out after 30 seconds'])
        assert.deepEqual(await p.texts('job-printer'), ['POS80', 'POS80', 'POS80'])
        assert.equal(await p.text('recent-count'), '3')
        await p.screenshot('service-recent-jobs')
      }
    }
    // Of the replies after the summary, only the failed order was listed; the error lines read as errors.
    assert.equal(await p.text('recent-count'), '4')
    assert.deepEqual(await lineLook(p, 'poll-status-line'), { tone: 'error', icon: 'error', color: 'rgb(185, 28, 28)' })

    await p.respond('poll_print_jobs', { error: 'abc' })
    await p.advance(3000)
    await p.waitFor(async () => (await p.text('poll-status-message')) === '❌ Polling error: "abc"', 'rejection')
    assert.equal((await lineLook(p, 'poll-status-line')).tone, 'error')
    await p.respond('poll_print_jobs', { value: { status: 204, message: 'No jobs pending', timestamp: TS } })
    await p.advance(3000)
    await p.waitFor(async () => /^⏳/.test(await p.text('poll-status-message')), 'a good poll again')
    assert.deepEqual(await lineLook(p, 'poll-status-line'), { tone: 'ok', icon: 'play_arrow', color: 'rgb(29, 78, 216)' })
    assert.deepEqual(await lineLook(p, 'status-line'), { tone: 'ok', icon: 'check_circle', color: 'rgb(21, 128, 61)' })

    await p.page.getByTestId('clear-jobs').click()
    assert.equal(await p.page.getByTestId('recent-jobs').count(), 0)
    await p.close()
  })

  test('recent jobs: 8 shown, 60-character cut, count of the rest, defaults', async () => {
    const p = await openStopped()
    const long = 'L'.repeat(61)
    const jobs = [job(1, 'done', long), { job_id: 2, status: 'done' }]
    for (let i = 3; i <= 9; i++) jobs.push(job(i, 'done', `ticket ${i}`))
    await p.respond('poll_print_jobs', {
      value: { status: 200, message: 'Processed 9 jobs: 9 successful, 0 failed, 0 skipped', successful_jobs: 9, processed_jobs: jobs },
    })
    await start(p)
    await p.advance(3000)
    await p.waitFor(async () => (await p.page.getByTestId('recent-more').count()) === 1, 'list')
    assert.equal(await p.text('recent-more'), 'Showing latest 8 jobs of 9 total')
    const contents = await p.texts('job-content')
    assert.equal(contents.length, 8)
    assert.equal(contents[0], 'ticket 9')
    assert.equal(contents[7], 'Print job content')
    const printers = await p.texts('job-printer')
    assert.equal(printers[7], 'Unknown Printer')

    await p.page.getByTestId('clear-jobs').click()
    await p.respond('poll_print_jobs', {
      value: { status: 200, message: 'Processed 1 jobs: 1 successful, 0 failed, 0 skipped', successful_jobs: 1, processed_jobs: [job(1, 'done', long)] },
    })
    await p.advance(3000)
    await p.waitFor(async () => (await p.page.getByTestId('job-content').count()) === 1, 'one job')
    assert.equal(await p.text('job-content'), 'L'.repeat(60) + '...')
    await p.close()
  })

  test('one entry per order: a failed order that prints later is listed once, as printed', async () => {
    const p = await openStopped()
    const unavailable = "Printer 'E2E' is not available"
    const failed = { status: 200, message: 'Processed 2 jobs: 1 successful, 1 failed, 0 skipped', successful_jobs: 1,
      processed_jobs: [job(7, 'failed', 'TABLE 7', { error: unavailable }), job(8, 'done', 'TABLE 8')] }
    const printed = { status: 200, message: 'Processed 1 jobs: 1 successful, 0 failed, 0 skipped', successful_jobs: 1,
      processed_jobs: [job(7, 'done', 'TABLE 7')] }
    const failedAgain = { status: 200, message: 'Processed 1 jobs: 0 successful, 1 failed, 0 skipped', successful_jobs: 0,
      processed_jobs: [job(7, 'failed', 'TABLE 7', { error: unavailable })] }
    await p.respond('poll_print_jobs', { queue: [{ value: failed }, { value: failedAgain }, { value: printed }] })
    await start(p)
    await p.advance(3000)
    await p.waitFor(async () => (await p.texts('job-mark')).length === 2, 'the first reply listed')
    assert.deepEqual(await p.texts('job-order'), ['Order 8', 'Order 7'])
    assert.deepEqual(await p.texts('job-content'), ['TABLE 8', 'TABLE 7'])
    assert.deepEqual(await p.texts('job-mark'), ['✓', '✗'])
    // The same failure again: still one entry; then it prints.
    await p.advance(3000)
    await p.waitForCalls('poll_print_jobs', 2)
    await p.advance(3000)
    await p.waitFor(async () => (await p.texts('job-mark'))[0] === '✓' && (await p.texts('job-order'))[0] === 'Order 7',
      'the printed order')
    assert.deepEqual(await p.texts('job-order'), ['Order 7', 'Order 8'])
    assert.deepEqual(await p.texts('job-content'), ['TABLE 7', 'TABLE 8'])
    assert.deepEqual(await p.texts('job-mark'), ['✓', '✓'])
    assert.deepEqual(await p.texts('job-error'), [])
    assert.equal(await p.text('recent-count'), '2')
    await p.close()
  })

  test('one poll at a time: ticks are skipped while the last poll is unanswered', async () => {
    const p = await openStopped({ poll_print_jobs: { hold: true } })
    await start(p)
    await p.advance(3000)
    const [first] = await p.waitForCalls('poll_print_jobs', 1)
    await p.advance(9000)
    assert.equal((await p.calls('poll_print_jobs')).length, 1)

    // Stop while the poll is out: the late answer still lands, no poll follows.
    await p.page.getByTestId('stop-service').click()
    await p.waitFor(async () => (await p.text('poll-status-message')) === '⏹️ Print service stopped', 'stop line')
    await p.settle(first.id, true, { status: 204, message: 'No jobs pending', timestamp: TS })
    await p.waitFor(async () => /^⏳ No jobs pending/.test(await p.text('poll-status-message')), 'late answer')
    await p.advance(9000)
    assert.equal((await p.calls('poll_print_jobs')).length, 1)

    // Started again, polling resumes once the answer is in.
    await p.respond('poll_print_jobs', { value: { status: 204, message: 'No jobs pending', timestamp: TS } })
    await start(p)
    await p.advance(3000)
    await p.waitForCalls('poll_print_jobs', 2)
    await p.close()
  })

  test('logs: at once at the first start, every 2000 ms after, also after a stop', async () => {
    const lines = ['[2025-05-01T10:00:00+00:00] Polling print jobs from: x', '<b>bold</b> <img src=x onerror="window.__pwned=1">']
    const p = await openStopped({ get_latest_logs: { value: lines } })
    assert.equal(await p.page.getByTestId('logs-card').count(), 0)
    await start(p)
    const firstStart = (await p.calls('get_latest_logs'))[0].t
    await p.waitFor(async () => (await p.page.getByTestId('log-line').count()) === 2, 'log lines')
    assert.deepEqual(await p.texts('log-line'), lines)
    assert.equal(await p.page.evaluate(() => window.__pwned ?? null), null)
    assert.equal(await p.text('os-badge'), 'Linux')
    assert.equal(await p.text('logs-version'), 'v' + APP_VERSION)

    await p.advance(4000)
    await p.page.getByTestId('stop-service').click()
    await p.waitForCalls('update_tray_status', 2)
    await p.advance(4000)
    await start(p)
    await p.advance(2000)
    const times = (await p.waitForCalls('get_latest_logs', 7)).map((c) => c.t - firstStart)
    // Two starts fetch at once; the one timer goes on at its own pace.
    assert.deepEqual(times, [0, 2000, 4000, 6000, 8000, 8000, 10000])
    assert.equal(await p.visible('logs-card'), true)

    // A reply that is not a list keeps the lines; a rejection too.
    await p.respond('get_latest_logs', { value: { not: 'a list' } })
    await p.advance(2000)
    await p.respond('get_latest_logs', { error: 'x' })
    await p.advance(2000)
    assert.deepEqual(await p.texts('log-line'), lines)

    await p.page.getByTestId('logs-fullscreen').click()
    assert.equal(await p.page.getByTestId('log-area').getAttribute('data-fullscreen'), 'true')
    // The window is the log: a band with the close button on top, the lines below it.
    const box = await p.page.getByTestId('log-area').boundingBox()
    assert.deepEqual([box.x, box.y, box.width, box.height], [0, 56, 1200, 844])
    const band = await p.page.getByTestId('logs-fullscreen-band').boundingBox()
    assert.deepEqual([band.x, band.y, band.width, band.height], [0, 0, 1200, 56])
    const close = await p.page.getByTestId('logs-exit-fullscreen').boundingBox()
    assert.ok(close.y >= 0 && close.y + close.height <= 56, 'the close button is outside the band: ' + JSON.stringify(close))
    assert.equal(await p.page.getByTestId('logs-exit-fullscreen').getAttribute('title'), 'Exit Full Screen Logs')
    await p.screenshot('logs-fullscreen')
    await p.page.getByTestId('logs-exit-fullscreen').click()
    assert.equal(await p.page.getByTestId('log-area').getAttribute('data-fullscreen'), 'false')
    assert.equal(await p.page.getByTestId('logs-exit-fullscreen').count(), 0)

    // New lines scroll the area to its end, even after the operator scrolled up.
    const many = Array.from({ length: 80 }, (_, i) => `line ${i}`)
    await p.respond('get_latest_logs', { value: many })
    await p.advance(2000)
    await p.waitFor(async () => (await p.page.getByTestId('log-line').count()) === 80, 'many lines')
    const area = p.page.getByTestId('log-area')
    const atEnd = () => area.evaluate((el) => Math.abs(el.scrollTop + el.clientHeight - el.scrollHeight) <= 1)
    assert.equal(await atEnd(), true)
    await area.evaluate((el) => {
      el.scrollTop = 0
    })
    await p.respond('get_latest_logs', { value: [...many, 'line 80'] })
    await p.advance(2000)
    await p.waitFor(async () => (await p.page.getByTestId('log-line').count()) === 81, 'one more line')
    assert.equal(await atEnd(), true)
    await p.close()
  })

  test('an idle page redraws nothing; hidden, it keeps polling and reads no log until it shows again', async () => {
    const lines = ['[10:00:00] Polling print jobs from: x', '[10:00:01] No jobs pending']
    const p = await openStopped({ get_latest_logs: { value: lines } })
    await start(p)
    await p.waitFor(async () => (await p.page.getByTestId('log-line').count()) === 2, 'log lines')
    // Every change under the log from here on.
    await p.page.evaluate(() => {
      window.__changes = []
      const observer = new MutationObserver((records) => {
        for (const r of records) {
          if (r.type === 'childList') {
            const nodes = [...r.addedNodes, ...r.removedNodes]
            window.__changes.push(nodes.map((n) => n.textContent).join(' | ') || 'moved')
          } else if (r.type === 'characterData') {
            window.__changes.push(r.target.textContent)
          } else {
            window.__changes.push(`attribute ${r.attributeName}`)
          }
        }
      })
      observer.observe(document.querySelector('[data-testid="log-area"]'), {
        subtree: true, childList: true, characterData: true, attributes: true,
      })
    })
    const logReads = (await p.calls('get_latest_logs')).length
    await p.advance(6000)
    await p.waitForCalls('get_latest_logs', logReads + 3)
    // The marker: a new line, whose arrival is the one change of the area.
    await p.respond('get_latest_logs', { value: [...lines, '[10:00:08] marker'] })
    await p.advance(2000)
    await p.waitFor(async () => (await p.page.getByTestId('log-line').count()) === 3, 'the marker line')
    const changes = await p.page.evaluate(() => window.__changes)
    assert.ok(changes.length > 0 && changes.every((text) => text.includes('marker')), JSON.stringify(changes))

    // Hidden: polls go on, the log is not read, the poll line keeps its text.
    const hide = (state) =>
      p.page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s })
        document.dispatchEvent(new Event('visibilitychange'))
      }, state)
    await hide('hidden')
    const line = await p.text('poll-status-message')
    const reads = (await p.calls('get_latest_logs')).length
    const polls = (await p.calls('poll_print_jobs')).length
    await p.respond('get_latest_logs', { value: [...lines, '[10:00:08] marker', '[10:00:12] while hidden'] })
    await p.advance(9000)
    await p.waitForCalls('poll_print_jobs', polls + 3)
    assert.equal((await p.calls('get_latest_logs')).length, reads)
    assert.equal(await p.text('poll-status-message'), line)
    // Shown again: the log is read at once and the last poll's line shows.
    await hide('visible')
    await p.waitForCalls('get_latest_logs', reads + 1)
    await p.waitFor(async () => (await p.page.getByTestId('log-line').count()) === 4, 'the line written while hidden')
    assert.notEqual(await p.text('poll-status-message'), line)
    assert.match(await p.text('poll-status-message'), /^⏳ No jobs pending - Last check: /)
    await p.close()
  })

  test('markup in job payloads and printer names stays text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">'
    const p = await openStopped({
      poll_print_jobs: {
        value: {
          status: 200,
          message: 'Processed 1 jobs: 1 successful, 0 failed, 0 skipped',
          successful_jobs: 1,
          processed_jobs: [{ job_id: 1, status: 'done', payload: evil, printer_name: `<i>${evil}</i>` }],
        },
      },
    })
    await start(p)
    await p.advance(3000)
    await p.waitFor(async () => (await p.page.getByTestId('job-content').count()) === 1, 'job')
    assert.equal(await p.text('job-content'), evil)
    assert.equal(await p.text('job-printer'), `<i>${evil}</i>`)
    assert.equal(await p.page.locator('[data-testid="recent-jobs"] img, [data-testid="recent-jobs"] i').count(), 0)
    assert.equal(await p.page.evaluate(() => window.__pwned ?? null), null)
    await p.close()
  })
})
