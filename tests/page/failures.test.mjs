import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, openPage, savedConfig, startServer } from './harness.mjs'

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

// The web view's local time of day, in its locale's format.
const TIME = /\d{1,2}:\d{2}:\d{2}(?: [AP]M)?/.source
const SHARING = 'SHARING_ERROR:Cannot reach the share of Kitchen.\n1. Open the printer properties\n2. Share it'

function reply(jobs) {
  const successful = jobs.filter((j) => j.status === 'done').length
  const failed = jobs.filter((j) => j.status === 'failed').length
  return {
    value: {
      status: 200,
      message: `Processed ${jobs.length} jobs: ${successful} successful, ${failed} failed, 0 skipped`,
      total_jobs: jobs.length,
      successful_jobs: successful,
      failed_jobs: failed,
      skipped_jobs: 0,
      processed_jobs: jobs,
      timestamp: '2025-05-01T10:00:03+00:00',
    },
  }
}

const done = (id, printer = 'POS80') => ({ job_id: id, status: 'done', payload: `ticket ${id}`, printer_name: printer })
const failed = (id, printer, error) => ({ job_id: id, status: 'failed', payload: `ticket ${id}`, printer_name: printer, error })

/** The page with the service running, each poll answered by `pollReply`. */
async function running(pollReply, responses = {}) {
  const p = await openPage(chrome.browser, server, {
    responses: { get_config: { value: { ...savedConfig(server.origin), printerMappings: {} } }, ...responses },
  })
  await p.respond('poll_print_jobs', pollReply)
  await p.page.getByTestId('start-service').click()
  await p.waitForCalls('update_tray_status', 1)
  return p
}

/** One tick of the poll timer, answered and handled. */
async function poll(p, pollReply) {
  const before = (await p.calls('poll_print_jobs')).length
  const line = await p.text('poll-status-message')
  if (pollReply) await p.respond('poll_print_jobs', pollReply)
  await p.advance(3000)
  await p.waitForCalls('poll_print_jobs', before + 1)
  // The line is set last of all that a reply changes, and its time moved on by the tick.
  await p.waitFor(async () => (await p.text('poll-status-message')) !== line, 'the reply')
}

async function boxText(p) {
  return p.page.getByTestId('failure-text').evaluate((pre) => pre.textContent)
}

const NONE = { value: { status: 204, message: 'No jobs pending', timestamp: 'x' } }
const unmapped = (id, kitchen, payload = `ticket ${id}`) => ({
  job_id: id,
  status: 'skipped',
  payload,
  reason: `Empty mapping for API printer: ${kitchen}`,
  server_printer: kitchen,
})

/** Polls `count` times with the same reply, each answered and handled (the poll count is the marker). */
async function pollTimes(p, count, pollReply) {
  for (let i = 0; i < count; i++) await poll(p, i === 0 ? pollReply : undefined)
}

async function recentErrors(p) {
  return p.page.getByTestId('job-error').evaluateAll((ps) => ps.map((el) => el.textContent))
}

describe('error box', () => {
  test('failed orders of a reply open it, newest first, with order, printer and error; each is listed once', async () => {
    const failing = reply([
      failed(1, 'Kitchen', 'Failed to download image: HTTP 404'),
      failed(2, 'Bar', 'lp: The printer or class does not exist.'),
    ])
    const p = await running(failing)
    assert.equal(await p.page.getByTestId('failure-box').count(), 0)
    await poll(p)
    await p.page.getByTestId('failure-box').waitFor()
    const both =
      'Order 2 · Printer: Bar\nlp: The printer or class does not exist.\n\n' +
      'Order 1 · Printer: Kitchen\nFailed to download image: HTTP 404'
    assert.equal(await boxText(p), both)
    assert.match(await p.text('poll-status-message'), new RegExp(`^✅ Polling active - Last check: ${TIME}$`))
    // The orders stay in the list with their error.
    assert.deepEqual(await p.texts('job-content'), ['ticket 2', 'ticket 1'])
    assert.deepEqual(await recentErrors(p), [
      'Failed: lp: The printer or class does not exist.',
      'Failed: Failed to download image: HTTP 404',
    ])
    // Under the banners, above the connection summary.
    const order = await p.page.evaluate(() => {
      const place = (id) => document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect().top
      return place('header') < place('failure-box') && place('failure-box') < place('connection-summary')
    })
    assert.equal(order, true)
    await p.screenshot('failure-box')

    // The same failures again, and a poll without jobs, leave it as it is.
    await poll(p)
    await poll(p, NONE)
    assert.equal(await boxText(p), both)
    await p.page.getByTestId('failure-close').click()
    assert.equal(await p.page.getByTestId('failure-box').count(), 0)

    // Closed, the same orders failing the same way at five polls do not open it, nor list them again.
    const polled = (await p.calls('poll_print_jobs')).length
    await pollTimes(p, 5, failing)
    assert.equal((await p.calls('poll_print_jobs')).length, polled + 5)
    assert.equal(await p.page.getByTestId('failure-box').count(), 0)
    assert.equal(await p.text('recent-count'), '2')

    // The same order failing another way is new: only it shows, and it is listed.
    await poll(p, reply([failed(1, 'Kitchen', 'Printer \'Kitchen\' is not available'), failed(2, 'Bar', 'lp: The printer or class does not exist.')]))
    await p.page.getByTestId('failure-box').waitFor()
    assert.equal(await boxText(p), 'Order 1 · Printer: Kitchen\nPrinter \'Kitchen\' is not available')
    assert.equal(await p.text('recent-count'), '3')

    // A print with a new failure shows that one; a later print empties the box.
    await poll(p, reply([done(3), failed(4, 'Kitchen', 'Print timed out after 30 seconds')]))
    await p.waitFor(async () => (await boxText(p)) === 'Order 4 · Printer: Kitchen\nPrint timed out after 30 seconds', 'order 4')
    assert.match(await p.text('poll-status-message'), new RegExp(`^✅ Print completed! 1 job\\(s\\) processed - ${TIME}$`))
    await poll(p, reply([done(5)]))
    await p.waitFor(async () => (await p.page.getByTestId('failure-box').count()) === 0, 'the box to empty')
    await p.close()
  })

  test('an order held back for want of a mapping shows with its kitchen in the box and the list', async () => {
    const p = await running(reply([unmapped(7, 'Main kitchen', 'Table 7\n2 x Soup')]))
    await poll(p)
    await p.page.getByTestId('failure-box').waitFor()
    assert.equal(await boxText(p), 'Order 7 · Printer: Main kitchen\nEmpty mapping for API printer: Main kitchen')
    assert.deepEqual(await p.texts('job-printer'), ['Main kitchen'])
    assert.deepEqual(await p.texts('job-content'), ['Table 7\n2 x Soup'])
    assert.deepEqual(await recentErrors(p), ['Failed: Empty mapping for API printer: Main kitchen'])
    assert.equal(await p.page.getByTestId('job-mark').first().textContent(), '✗')
    await p.screenshot('failure-box-unmapped')
    // Closing acknowledges it: it comes back at every poll, the box stays closed.
    await p.page.getByTestId('failure-close').click()
    await pollTimes(p, 3, undefined)
    assert.equal(await p.page.getByTestId('failure-box').count(), 0)
    assert.equal(await p.text('recent-count'), '1')
    await p.close()
  })

  test('a marker error shows its explanation in the box and the list, and the marker in the line', async () => {
    const cases = [
      ['SHARING_ERROR', SHARING, 'Cannot reach the share of Kitchen.\n1. Open the printer properties\n2. Share it'],
      ['ACCESS_ERROR', 'ACCESS_ERROR:Access to the share is denied.', 'Access to the share is denied.'],
      ['PATH_ERROR', 'PATH_ERROR:The share path is invalid.', 'The share path is invalid.'],
    ]
    const p = await running(NONE)
    for (const [marker, error, explanation] of cases) {
      await poll(p, reply([failed(1, 'Kitchen', error), done(2)]))
      assert.match(await p.text('poll-status-message'), new RegExp(`^❌ ${marker} - ${TIME}$`))
      await p.waitFor(async () => (await boxText(p)) === `Order 1 · Printer: Kitchen\n${explanation}`, marker)
      assert.equal((await recentErrors(p))[0], `Failed: ${explanation}`)
    }
    // The list keeps the explanation's line breaks.
    const lines = await p.page.getByTestId('job-error').last().evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)))
    assert.equal(lines, 3)
    await p.screenshot('recent-jobs-marker')
    // A marker later in the text is no marker.
    await poll(p, reply([failed(3, 'Kitchen', 'lp: SHARING_ERROR: x')]))
    assert.match(await p.text('poll-status-message'), /^✅ Polling active/)
    await p.waitFor(async () => (await boxText(p)) === 'Order 3 · Printer: Kitchen\nlp: SHARING_ERROR: x', 'order 3')
    await p.close()
  })

  test('"Get Help" shows the troubleshooting report for the newest failed job\'s printer; it stays until closed', async () => {
    const steps = ["1. Open 'Control Panel' > 'Devices and Printers'", '2. Share it']
    const cases = [
      {
        name: 'issues found',
        report: {
          value: {
            status: 'issues_found',
            message: 'Printer configuration issues detected',
            issues: ['Printer not found or not available', 'Printer is not shared'],
            solutions: ['Make sure the printer is connected and turned on', 'Enable printer sharing'],
            detailed_steps: steps,
          },
        },
        text:
          '🔧 PRINTER TROUBLESHOOTING REPORT\n\nISSUES FOUND:\n1. Printer not found or not available\n' +
          '2. Printer is not shared\n\nSOLUTIONS:\n1. Make sure the printer is connected and turned on\n' +
          `2. Enable printer sharing\n\nDETAILED STEPS:\n${steps.join('\n')}`,
      },
      {
        name: 'issues found without steps',
        report: { value: { status: 'issues_found', issues: ['A'], solutions: ['B'] } },
        text: '🔧 PRINTER TROUBLESHOOTING REPORT\n\nISSUES FOUND:\n1. A\n\nSOLUTIONS:\n1. B',
      },
      {
        name: 'ok',
        report: { value: { status: 'ok', message: 'Printer appears to be properly configured' } },
        text: "✅ Printer appears to be working correctly. If you're still having issues, please check the logs for more details.",
      },
      {
        name: 'this platform',
        report: { value: { status: 'not_supported', message: 'Troubleshooting not implemented for this platform', printer_name: 'Bar' } },
        text: '❌ Troubleshooting not implemented for this platform',
      },
      { name: 'no message', report: { value: { status: 'unknown' } }, text: '❌ Failed to get troubleshooting information' },
      { name: 'rejected', report: { error: 'Printer query failed' }, text: '❌ Failed to get troubleshooting information' },
    ]
    const failing = reply([failed(1, 'Kitchen', 'e1'), failed(2, 'Bar', 'e2')])
    const p = await running(failing)
    await poll(p)
    await p.page.getByTestId('failure-box').waitFor()
    assert.equal(await boxText(p), 'Order 2 · Printer: Bar\ne2\n\nOrder 1 · Printer: Kitchen\ne1')
    for (const [index, { name, report, text }] of cases.entries()) {
      await p.respond('get_printer_troubleshooting_info', report)
      await p.page.getByTestId('failure-help').click()
      const asked = await p.waitForCalls('get_printer_troubleshooting_info', index + 1)
      assert.deepEqual(asked.at(-1).args, { printerName: 'Bar' })
      await p.waitFor(async () => (await boxText(p)) === text, name)
      if (name === 'issues found') await p.screenshot('failure-box-report')
      // The same failures, a print and an empty queue leave the report.
      await poll(p, failing)
      await poll(p, reply([done(9)]))
      await poll(p, NONE)
      assert.equal(await boxText(p), text, name)
    }
    // A report that comes after newer failures does not cover them.
    await p.respond('get_printer_troubleshooting_info', { hold: true })
    await p.page.getByTestId('failure-help').click()
    const [held] = (await p.waitForCalls('get_printer_troubleshooting_info', cases.length + 1)).slice(-1)
    await poll(p, reply([failed(3, 'Front', 'e3')]))
    await p.waitFor(async () => (await boxText(p)) === 'Order 3 · Printer: Front\ne3', 'the newer failure')
    await p.settle(held.id, true, { status: 'ok' })
    // The next reply is handled after the late report, so by then the report has had its chance.
    await poll(p, NONE)
    assert.match(await p.text('poll-status-message'), /^⏳ No jobs pending/)
    assert.equal(await boxText(p), 'Order 3 · Printer: Front\ne3')
    // Closing the report acknowledges the failures it answered for.
    await p.respond('get_printer_troubleshooting_info', { value: { status: 'ok' } })
    await p.page.getByTestId('failure-help').click()
    await p.waitFor(async () => (await boxText(p)).startsWith('✅'), 'the report')
    await p.page.getByTestId('failure-close').click()
    await pollTimes(p, 2, reply([failed(3, 'Front', 'e3')]))
    assert.equal(await p.page.getByTestId('failure-box').count(), 0)
    await p.close()
  })
  test('another user\'s journal shows once above the failures, in the log\'s words; closing it holds until it is given back', async () => {
    const path = '/home/cook/.config/mirevale-printer/job-journal.db'
    const said = (owner) =>
      `⚠️ The job journal ${path} belongs to ${owner}, and cook cannot write it: it is only read, its entries still keep ` +
      'their orders from printing twice, and this run remembers its own jobs in memory. To give it back: sudo chown ' +
      `cook ${path}`
    const notice = (owner) => ({ message: said(owner), owner, path })
    const withJournal = (owner, base = NONE) => ({ value: { ...base.value, journal_owner: notice(owner) } })
    const p = await running(withJournal('root'))
    await poll(p)
    await p.page.getByTestId('failure-box').waitFor()
    assert.equal(await boxText(p), said('root'))
    // Nothing to ask a printer about.
    assert.equal(await p.page.getByTestId('failure-help').count(), 0)
    assert.match(await p.text('poll-status-message'), new RegExp(`^⏳ No jobs pending - Last check: ${TIME}$`))
    await p.screenshot('failure-box-journal')

    // Every reply names it while it lasts: it stays as it is; a failure shows under it, with "Get Help".
    await pollTimes(p, 2, undefined)
    assert.equal(await boxText(p), said('root'))
    await poll(p, withJournal('root', reply([failed(1, 'Kitchen', 'e1')])))
    await p.waitFor(async () => (await boxText(p)) === `${said('root')}\n\nOrder 1 · Printer: Kitchen\ne1`, 'both')
    assert.equal(await p.page.getByTestId('failure-help').count(), 1)
    // A print empties the failures, not the journal's notice.
    await poll(p, withJournal('root', reply([done(2)])))
    await p.waitFor(async () => (await boxText(p)) === said('root'), 'the notice alone')

    // Closed, it does not come back for the same file and owner.
    await p.page.getByTestId('failure-close').click()
    await pollTimes(p, 3, withJournal('root'))
    assert.equal(await p.page.getByTestId('failure-box').count(), 0)
    // Given to another user, it is new.
    await poll(p, withJournal('alice'))
    await p.page.getByTestId('failure-box').waitFor()
    assert.equal(await boxText(p), said('alice'))
    await p.page.getByTestId('failure-close').click()
    // Given back (a reply without it), then taken again: said again.
    await poll(p, NONE)
    assert.equal(await p.page.getByTestId('failure-box').count(), 0)
    await poll(p, withJournal('alice'))
    await p.page.getByTestId('failure-box').waitFor()
    assert.equal(await boxText(p), said('alice'))
    // Given back while it shows: the box empties.
    await poll(p, NONE)
    await p.waitFor(async () => (await p.page.getByTestId('failure-box').count()) === 0, 'the box to empty')
    await p.close()
  })
})
