import { createApp } from 'vue'
import '@fontsource/inter/400.css'
import '@fontsource/inter/500.css'
import '@fontsource/inter/600.css'
import '@fontsource/inter/700.css'
import 'material-icons/iconfont/filled.css'
import './style.css'
import App from './App.vue'

createApp(App).mount('#app')
