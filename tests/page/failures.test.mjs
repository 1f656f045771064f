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

describe('error box', () => {
  test('failed jobs of a reply open it, newest first, with printer and error; the line and the list stay', async () => {
    const p = await running(reply([failed(1, 'Kitchen', 'Failed to download image: HTTP 404'), failed(2, 'Bar', 'lp: The printer or class does not exist.')]))
    assert.equal(await p.page.getByTestId('failure-box').count(), 0)
    await poll(p)
    await p.page.getByTestId('failure-box').waitFor()
    assert.equal(
      await boxText(p),
      'Printer: Bar\nlp: The printer or class does not exist.\n\nPrinter: Kitchen\nFailed to download image: HTTP 404',
    )
    assert.match(await p.text('poll-status-message'), new RegExp(`^✅ Polling active - Last check: ${TIME}$`))
    assert.equal(await p.page.getByTestId('recent-jobs').count(), 0)
    // Under the banners, above the connection summary.
    const order = await p.page.evaluate(() => {
      const place = (id) => document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect().top
      return place('header') < place('failure-box') && place('failure-box') < place('connection-summary')
    })
    assert.equal(order, true)
    await p.screenshot('failure-box')

    // A poll without jobs leaves it; the close button empties it.
    await poll(p, { value: { status: 204, message: 'No jobs pending', timestamp: 'x' } })
    assert.equal(await p.visible('failure-box'), true)
    await p.page.getByTestId('failure-close').click()
    assert.equal(await p.page.getByTestId('failure-box').count(), 0)

    // The next failure opens it again with only that reply's jobs; a later printed job empties it.
    await poll(p, reply([done(3), failed(4, 'Kitchen', 'Print timed out after 30 seconds')]))
    await p.page.getByTestId('failure-box').waitFor()
    assert.equal(await boxText(p), 'Printer: Kitchen\nPrint timed out after 30 seconds')
    assert.match(await p.text('poll-status-message'), new RegExp(`^✅ Print completed! 1 job\\(s\\) processed - ${TIME}$`))
    await poll(p, reply([done(5)]))
    await p.waitFor(async () => (await p.page.getByTestId('failure-box').count()) === 0, 'the box to empty')
    await p.close()
  })

  test('a marker error shows its explanation in the box and the marker in the line', async () => {
    const cases = [
      ['SHARING_ERROR', SHARING, 'Cannot reach the share of Kitchen.\n1. Open the printer properties\n2. Share it'],
      ['ACCESS_ERROR', 'ACCESS_ERROR:Access to the share is denied.', 'Access to the share is denied.'],
      ['PATH_ERROR', 'PATH_ERROR:The share path is invalid.', 'The share path is invalid.'],
    ]
    const p = await running({ value: { status: 204, message: 'No jobs pending', timestamp: 'x' } })
    for (const [marker, error, explanation] of cases) {
      await poll(p, reply([failed(1, 'Kitchen', error), done(2)]))
      assert.match(await p.text('poll-status-message'), new RegExp(`^❌ ${marker} - ${TIME}$`))
      assert.equal(await boxText(p), `Printer: Kitchen\n${explanation}`)
    }
    await p.close()
  })

  test('"Get Help" shows the troubleshooting report for the newest failed job\'s printer', async () => {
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
    const p = await running(reply([failed(1, 'Kitchen', 'e1'), failed(2, 'Bar', 'e2')]))
    for (const [index, { name, report, text }] of cases.entries()) {
      await poll(p)
      await p.page.getByTestId('failure-box').waitFor()
      assert.equal(await boxText(p), 'Printer: Bar\ne2\n\nPrinter: Kitchen\ne1', name)
      await p.respond('get_printer_troubleshooting_info', report)
      await p.page.getByTestId('failure-help').click()
      const asked = await p.waitForCalls('get_printer_troubleshooting_info', index + 1)
      assert.deepEqual(asked.at(-1).args, { printerName: 'Bar' })
      await p.waitFor(async () => (await boxText(p)) === text, name)
      if (name === 'issues found') await p.screenshot('failure-box-report')
    }
    // A report that comes after newer failures does not cover them.
    await p.respond('get_printer_troubleshooting_info', { hold: true })
    await p.page.getByTestId('failure-help').click()
    const [held] = (await p.waitForCalls('get_printer_troubleshooting_info', cases.length + 1)).slice(-1)
    await poll(p, reply([failed(3, 'Front', 'e3')]))
    await p.waitFor(async () => (await boxText(p)) === 'Printer: Front\ne3', 'the newer failure')
    await p.settle(held.id, true, { status: 'ok' })
    // The next reply is handled after the late report, so by then the report has had its chance.
    await poll(p, { value: { status: 204, message: 'No jobs pending', timestamp: 'x' } })
    assert.match(await p.text('poll-status-message'), /^⏳ No jobs pending/)
    assert.equal(await boxText(p), 'Printer: Front\ne3')
    await p.close()
  })
})
