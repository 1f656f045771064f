import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { KEY, launchBrowser, openPage, printerList, savedConfig, startServer } from './harness.mjs'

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

const LOCALS = ['POS80', 'Bar Printer', 'Front']

function match(name, { kitchens, suggestion = null, options = LOCALS } = {}) {
  return {
    apiPrinter: {
      name,
      printing_choice: 'directPrint',
      ...(kitchens ? { kot_details: kitchens.map((k) => ({ name: k })) } : {}),
    },
    suggestedLocalPrinter: suggestion,
    matchType: suggestion ? 'exact' : 'none',
    allLocalOptions: options,
  }
}

/** Opens the page with the fields filled and the service stopped. */
async function openFilled(responses = {}, mappings = {}) {
  const p = await openPage(chrome.browser, server, {
    responses: {
      // Mappings only as saved values: an empty object would keep the service
      // from starting, and the tests start it themselves where they need to.
      get_config: { value: { ...savedConfig(server.origin), printerMappings: mappings } },
      ...responses,
    },
  })
  return p
}

async function refresh(p) {
  await p.page.getByTestId('refresh-printers').click()
  await p.waitFor(async () => (await p.page.getByTestId('printer-loading').count()) === 0, 'fetch reply')
}

describe('mapping table', () => {
  test('the reply forms of fetch_printers', async () => {
    const cases = [
      {
        name: 'no direct printers',
        reply: { value: { success: true, printers: [], mappedPrinters: [], localPrinters: [] } },
        text: 'No direct print printers found. Only printers with Printing Choice Direct Print are shown.',
      },
      {
        name: 'no mappings',
        reply: { value: { success: true, printers: [{ name: 'K' }], mappedPrinters: [], localPrinters: [] } },
        text: 'No printer mappings found. Please check your API configuration.',
      },
      { name: 'refused', reply: { value: { success: false } }, text: '❌ Failed to fetch printers. 1' },
      { name: 'printers not a list', reply: { value: { success: true, printers: {} } }, text: '❌ Failed to fetch printers. 1' },
      {
        name: 'rejected',
        reply: { error: 'error sending request for url (http://x/api/printer-details)' },
        text: '❌ Failed to fetch printers. error sending request for url (http://x/api/printer-details)',
      },
    ]
    const p = await openFilled()
    for (const { name, reply, text } of cases) {
      // Each fetch replaces a table shown before.
      await p.respond('fetch_printers', printerList([match('Kitchen', { suggestion: 'POS80' })]))
      await refresh(p)
      assert.equal(await p.page.getByTestId('mapping-table').count(), 1)
      await p.respond('fetch_printers', { hold: true })
      await p.page.getByTestId('refresh-printers').click()
      assert.equal(await p.text('printer-loading'), 'Fetching printers...')
      const held = await p.page.evaluate(() => window.__fake.heldIds())
      await p.settle(held[0], !('error' in reply), 'error' in reply ? reply.error : reply.value)
      await p.waitFor(async () => (await p.page.getByTestId('printer-message').count()) === 1, name)
      assert.equal(await p.text('printer-message-text'), text, name)
      assert.equal(await p.page.getByTestId('mapping-table').count(), 0, name)
      if (name === 'no direct printers') await p.screenshot('mappings-no-direct')
    }
    const fetches = await p.calls('fetch_printers')
    assert.deepEqual(fetches[0].args, { domainUrl: server.origin, key: KEY })
    await p.close()
  })

  test('filling the rows: saved, suggested, missing and none', async () => {
    const saved = {
      Kitchen: { printerName: 'Bar Printer', isThermal: false },
      Grill: 'Old Printer',
      Dessert: { printerName: 'POS80' },
      Untouched: 'POS80',
    }
    const p = await openFilled(
      {
        fetch_printers: printerList([
          match('Kitchen', { kitchens: ['Hot Line', 'Cold Line'], suggestion: 'POS80' }),
          match('Grill', { kitchens: ['Grill'], suggestion: 'Front' }),
          match('Salad', { suggestion: 'Front' }),
          match('Drinks'),
        ]),
      },
      saved,
    )
    await refresh(p)
    assert.equal(await p.text('mapping-count'), 'Printer Mappings (4 found)')
    assert.deepEqual(await p.texts('row-kitchen'), ['Hot Line, Cold Line', 'Grill', 'Salad', 'Drinks'])
    assert.deepEqual(await p.texts('row-alias'), ['Kitchen', 'Grill', 'Salad', 'Drinks'])
    const selects = p.page.getByTestId('row-select')
    assert.deepEqual(
      await selects.evaluateAll((all) => all.map((s) => s.value)),
      ['Bar Printer', 'Old Printer', 'Front', ''],
    )
    // Start-up reduced the saved objects to names, so every box is checked.
    assert.deepEqual(
      await p.page.getByTestId('row-thermal').evaluateAll((all) => all.map((c) => c.checked)),
      [true, true, true, true],
    )
    // The missing printer is kept and shown as unavailable.
    assert.equal(await p.text('row-unavailable'), 'Saved printer Old Printer is not available right now')
    assert.deepEqual(await selects.nth(3).locator('option').allTextContents(), [
      '-- Select Printer --',
      'POS80',
      'Bar Printer',
      'Front',
    ])

    await p.advance(1000)
    const saves = await p.waitForCalls('save_config', 1)
    assert.deepEqual(saves.at(-1).args.config.printerMappings, {
      Kitchen: { printerName: 'Bar Printer', isThermal: true },
      Grill: 'Old Printer',
      Dessert: 'POS80',
      Untouched: 'POS80',
      Salad: { printerName: 'Front', isThermal: true },
    })
    await p.screenshot('mappings-table')

    // Choosing a printer on the unavailable row replaces the saved one.
    const before = (await p.calls('save_config')).length
    await selects.nth(1).selectOption('POS80')
    const atOnce = await p.waitForCalls('save_config', before + 1)
    assert.deepEqual(atOnce.at(-1).args.config.printerMappings.Grill, { printerName: 'POS80', isThermal: true })
    assert.equal(await p.page.getByTestId('row-unavailable').count(), 0)
    // ... and the delayed save follows a second later.
    await p.advance(1000)
    await p.waitForCalls('save_config', before + 2)

    // "-- Select Printer --" removes the entry and saves at once.
    await selects.nth(0).selectOption('')
    const removed = await p.waitForCalls('save_config', before + 3)
    assert.equal('Kitchen' in removed.at(-1).args.config.printerMappings, false)

    // Thermal on a row with a printer saves at once; on one without, nothing.
    await p.advance(1000)
    const count = (await p.waitForCalls('save_config', before + 4)).length
    await p.page.getByTestId('row-thermal').nth(3).uncheck()
    await p.advance(10)
    assert.equal((await p.calls('save_config')).length, count)
    await p.page.getByTestId('row-thermal').nth(2).uncheck()
    const thermal = await p.waitForCalls('save_config', count + 1)
    assert.deepEqual(thermal.at(-1).args.config.printerMappings.Salad, { printerName: 'Front', isThermal: false })
    await p.close()
  })

  test('two rows for one server printer share an entry', async () => {
    const p = await openFilled({
      fetch_printers: printerList([match('Same', { suggestion: 'POS80' }), match('Same', { suggestion: 'Front' })]),
    })
    await refresh(p)
    // The first row writes its suggestion; the second row then finds it saved.
    assert.deepEqual(
      await p.page.getByTestId('row-select').evaluateAll((all) => all.map((s) => s.value)),
      ['POS80', 'POS80'],
    )
    await p.page.getByTestId('row-select').nth(1).selectOption('Front')
    const saves = await p.waitForCalls('save_config', 1)
    assert.deepEqual(saves.at(-1).args.config.printerMappings, { Same: { printerName: 'Front', isThermal: true } })
    await p.close()
  })

  test('Test Print: notifications for each outcome', async () => {
    const cases = [
      {
        reply: { value: { success: true, message: 'ok' } },
        notice: { title: 'Test Print Successful', body: 'Kitchen: Hot Line, Cold Line\nPrinter: POS80' },
      },
      {
        reply: { value: { success: false, error: 'Printer not found' } },
        notice: { title: 'Test Print Failed', body: 'Printer: POS80\nError: Printer not found' },
      },
      { reply: { error: 'lp failed' }, notice: { title: 'Printer Test Error', body: 'Error: lp failed' } },
    ]
    const p = await openFilled({
      fetch_printers: printerList([
        match('Kitchen', { kitchens: ['Hot Line', 'Cold Line'], suggestion: 'POS80' }),
        match('Empty'),
      ]),
    })
    await refresh(p)
    for (const { reply, notice } of cases) {
      await p.respond('test_print', reply)
      const before = (await p.calls('plugin:notification|notify')).length
      await p.page.getByTestId('row-test-print').first().click()
      const notes = await p.waitForCalls('plugin:notification|notify', before + 1)
      assert.deepEqual(notes.at(-1).args, { ...notice, sound: 'default' })
    }
    assert.deepEqual((await p.calls('test_print')).map((c) => c.args), [
      { printerName: 'POS80' },
      { printerName: 'POS80' },
      { printerName: 'POS80' },
    ])

    // No printer chosen: a notification and no call.
    await p.page.getByTestId('row-test-print').nth(1).click()
    const notes = await p.waitForCalls('plugin:notification|notify', 4)
    assert.deepEqual(notes.at(-1).args, {
      title: 'Printer Selection Required',
      body: 'Please select a printer first',
      sound: 'default',
    })
    assert.equal((await p.calls('test_print')).length, 3)

    // A notification that cannot be raised falls back to an alert.
    await p.respond('plugin:notification|notify', { error: 'notifications are off' })
    await p.page.getByTestId('row-test-print').nth(1).click()
    await p.waitFor(async () => p.dialogs.length === 1, 'alert')
    assert.deepEqual(p.dialogs[0], {
      type: 'alert',
      message: 'Printer Selection Required: Please select a printer first',
    })
    await p.close()
  })

  test('Test Drawer: service required, pin dialog, outcomes', async () => {
    const p = await openFilled({ fetch_printers: printerList([match('Kitchen', { suggestion: 'POS80' }), match('None')]) })
    await refresh(p)
    await p.page.getByTestId('row-test-drawer').first().click()
    let notes = await p.waitForCalls('plugin:notification|notify', 1)
    assert.deepEqual(notes.at(-1).args, {
      title: 'Service Required',
      body: 'Service must be running to test drawer',
      sound: 'default',
    })
    assert.equal(p.dialogs.length, 0)

    await p.page.getByTestId('row-test-drawer').nth(1).click()
    notes = await p.waitForCalls('plugin:notification|notify', 2)
    assert.deepEqual(notes.at(-1).args, {
      title: 'Printer Selection Required',
      body: 'Please select a printer first',
      sound: 'default',
    })

    await p.page.getByTestId('start-service').click()
    await p.waitForCalls('set_polling_status', 1)

    const cases = [
      {
        confirm: true,
        reply: { value: { success: true, message: 'ok' } },
        pin: true,
        notice: { title: 'Cash Drawer Opened', body: 'Printer: POS80\nPin: 1' },
      },
      {
        confirm: false,
        reply: { value: { success: true, message: 'ok' } },
        pin: false,
        notice: { title: 'Cash Drawer Opened', body: 'Printer: POS80\nPin: 2' },
      },
      {
        confirm: true,
        reply: { value: { success: false, error: 'Printer POS80 is not available' } },
        pin: true,
        notice: { title: 'Cash Drawer Failed', body: 'Error: Printer POS80 is not available' },
      },
      {
        confirm: true,
        reply: { error: 'task panicked' },
        pin: true,
        notice: { title: 'Cash Drawer Error', body: 'Error: task panicked' },
      },
    ]
    for (const [index, { confirm, reply, pin, notice }] of cases.entries()) {
      p.setConfirm(confirm)
      await p.respond('open_drawer', reply)
      await p.page.getByTestId('row-test-drawer').first().click()
      const drawerCalls = await p.waitForCalls('open_drawer', index + 1)
      assert.deepEqual(drawerCalls.at(-1).args, { printerName: 'POS80', pinValue: pin })
      notes = await p.waitForCalls('plugin:notification|notify', 3 + index)
      assert.deepEqual(notes.at(-1).args, { ...notice, sound: 'default' })
    }
    assert.deepEqual(p.dialogs[0], {
      type: 'confirm',
      message: 'Test Cash Drawer on POS80\n\nClick OK for Pin 1\nClick Cancel for Pin 2',
    })
    await p.close()
  })

  test('markup in printer and kitchen names stays text and is sent unchanged', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">'
    const p = await openFilled({
      fetch_printers: printerList([
        match(`<b>${evil}</b>`, { kitchens: [`<script>window.__pwned=2</script>`], suggestion: evil, options: [evil] }),
      ]),
    })
    await refresh(p)
    assert.equal(await p.text('row-alias'), `<b>${evil}</b>`)
    assert.equal(await p.text('row-kitchen'), '<script>window.__pwned=2</script>')
    assert.equal(await p.page.getByTestId('row-select').inputValue(), evil)
    await p.page.getByTestId('row-test-print').click()
    const [call] = await p.waitForCalls('test_print', 1)
    assert.deepEqual(call.args, { printerName: evil })
    assert.equal(await p.page.evaluate(() => window.__pwned ?? null), null)
    assert.equal(await p.page.locator('[data-testid="printer-area"] img, [data-testid="printer-area"] b').count(), 0)
    await p.close()
  })

  test('at 640 px the table scrolls sideways and no name is cut', async () => {
    const locals = ['Kitchen-Printer-Upstairs', 'POS80 Thermal Receipt Printer', 'Bar']
    const p = await openPage(chrome.browser, server, {
      viewport: { width: 640, height: 900 },
      responses: {
        get_config: { value: { ...savedConfig(server.origin), printerMappings: {} } },
        fetch_printers: printerList([
          match('Kitchen printer upstairs', { kitchens: ['Main kitchen', 'Pastry corner'], suggestion: locals[0], options: locals }),
          match('Receipt counter printer', { kitchens: ['Front counter'], suggestion: locals[1], options: locals }),
        ]),
      },
    })
    await refresh(p)
    await p.page.getByTestId('mapping-table').waitFor()
    const layout = await p.page.evaluate(() => {
      const table = document.querySelector('[data-testid="mapping-table"]')
      const scroller = table.querySelector('table').parentElement
      // A name is cut when its text breaks over lines or overflows its cell.
      const names = [...table.querySelectorAll('[data-testid="row-kitchen"], [data-testid="row-alias"]')].map((cell) => {
        const range = document.createRange()
        range.selectNodeContents(cell)
        return { text: cell.textContent.trim(), lines: range.getClientRects().length, overflows: cell.scrollWidth > cell.clientWidth }
      })
      // A drop-down cuts its printer when it is narrower than it makes itself with room to spare.
      const selects = [...table.querySelectorAll('[data-testid="row-select"]')].map((select) => {
        const free = select.cloneNode(true)
        free.style.cssText = 'position:absolute;left:0;top:0;width:auto;min-width:0;max-width:none'
        select.after(free) // in the same cell, so that it takes the same font
        const needed = free.getBoundingClientRect().width
        free.remove()
        return { value: select.value, width: select.getBoundingClientRect().width, needed }
      })
      scroller.scrollLeft = scroller.scrollWidth
      const lastButton = table.querySelector('[data-testid="row-test-drawer"]').getBoundingClientRect()
      const view = scroller.getBoundingClientRect()
      return {
        names,
        selects,
        scrolls: scroller.scrollWidth > scroller.clientWidth,
        pageScrolls: document.documentElement.scrollWidth > document.documentElement.clientWidth,
        lastButtonInView: lastButton.left >= view.left && lastButton.right <= view.right,
      }
    })
    await p.screenshot('mapping-table-640')
    assert.deepEqual(
      layout.names.map((n) => n.text),
      ['Main kitchen, Pastry corner', 'Kitchen printer upstairs', 'Front counter', 'Receipt counter printer'],
    )
    for (const name of layout.names) assert.deepEqual([name.text, name.lines, name.overflows], [name.text, 1, false])
    assert.deepEqual(layout.selects.map((s) => s.value), locals.slice(0, 2))
    for (const select of layout.selects) assert.ok(select.width >= select.needed, JSON.stringify(select))
    assert.equal(layout.scrolls, true)
    assert.equal(layout.pageScrolls, false)
    assert.equal(layout.lastButtonInView, true)
    await p.close()
  })
})
